// Attempts of every shape the history holds, for the tests of its output.
#pragma once

#include <string>
#include <vector>

#include "History.h"

namespace quentaris::cli {

// Attempts of every shape the history holds: kinds, outcomes, unknown fields, texts that JSON must escape,
// and device texts that are not UTF-8.
inline std::vector<THistoryEntry> VariedAttempts(int count) {
  std::vector<THistoryEntry> all;
  for (int i = 0; i < count; ++i) {
    THistoryEntry e;
    e.Kind = i % 4 == 3 ? "verify" : "update";
    e.Time = "2026-12-" + std::to_string(10 + i % 20) + "T07:14:" + std::to_string(10 + i % 50) + "Z";
    e.FrontEnd = i % 3 == 0 ? "window" : "cli";
    e.DeviceSerial = i % 7 == 0 ? "" : std::to_string(100000 + i);
    e.UsbSerial = i % 11 == 0 ? "QTH00001LONGSERIAL" : "QT" + std::to_string(i);
    e.Description = i % 5 == 0 ? "QUEN\xff\xfeTARIS" : i % 5 == 1 ? "Ger\u00e4t \"\u2713\"" : "QUENTARIS TQ";
    e.Variant = i % 6 == 0 ? "" : "TQ";
    e.VersionBefore = i % 9 == 0 ? "" : "V2.80";
    e.VersionAfter = i % 2 == 0 ? "V2.81" : "";
    e.CarriedVersion = "V2.81";
    e.Outcome = i % 3 == 0 ? "success" : i % 3 == 1 ? "failure" : "started";
    e.FailedStep = e.Outcome == "success" ? "none" : "verify-aux";
    e.ResultCode = i % 8 == 0 ? 2147483647 : i % 13;
    e.Detail = i % 4 == 0   ? "tab\there \"quoted\" back\\slash\nnew line"
               : i % 4 == 1 ? ""
                            : std::string(150, 'w') + " end";
    e.DurationSeconds = i % 5 == 0 ? 1.0 / 3 : 27.25 + i;
    e.MainTouched = i % 2 == 1;
    if (e.Kind == "verify") {
      e.MainResult = "matches";
      e.AuxResult = "differs";
      e.MainSha256 = i % 8 == 3 ? "" : std::string(64, 'a');
      e.AuxSha256 = std::string(64, 'b');
      e.FoundUnfinished = i % 8 == 7;
    }
    all.push_back(e);
  }
  return all;
}

}  // namespace quentaris::cli
