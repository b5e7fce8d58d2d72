// The update history: one JSON line per update attempt, appended by every front end, read back by the CLI.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "UpdateSequence.h"
#include "VerifySequence.h"

namespace quentaris {

// Start of an attempt: wall time for the record, monotonic time for its duration.
struct THistoryClock {
  std::chrono::system_clock::time_point Wall = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
};

struct THistoryEntry {
  // "update" or "verify"; a line without one (written before there were kinds) is an update.
  std::string Kind = "update";
  std::string Time;  // UTC, ISO 8601 with seconds ("2026-12-15T07:14:24Z")
  std::string FrontEnd;  // "window" or "cli"
  std::string DeviceSerial;
  std::string UsbSerial;
  std::string Description;
  // Texts are "" when unknown (written as null).
  std::string Variant;  // "TQ", "TQ-650"
  std::string VersionBefore;
  std::string VersionAfter;  // what the device reported after its last restart; unknown when it was not seen back
  std::string CarriedVersion;
  std::string Outcome;  // "success" or "failure"
  std::string FailedStep;  // StepName; "none" on success
  int ResultCode = 0;
  std::string Detail;  // DescribeFailure
  double DurationSeconds = 0;
  // The attempt reached the main controller's bootloader (TUpdateOutcome::MainTouched). Records written
  // before the field existed get it from their failed step.
  bool MainTouched = false;
  // Verify records only: each controller's result (ReadResultName) and the SHA-256 of what was read ("" when
  // it was not read completely).
  std::string MainResult;
  std::string AuxResult;
  std::string MainSha256;
  std::string AuxSha256;
};

// Version and other interface texts are ASCII; anything else shows as '?'.
std::string AsciiText(const std::u16string& s);

// The record of one attempt. The device's data come from its fresh identification when there was one,
// else from what the front end showed.
THistoryEntry MakeHistoryEntry(const std::string& frontEnd, const TUpdateRequest& request,
                               const TUpdateOutcome& outcome, const std::u16string& carriedVersion,
                               const THistoryClock& clock);

// The record of one verify run (kind "verify"): outcome "success" when both controllers match; the detail
// and the controllers' results say what differs or failed.
THistoryEntry MakeVerifyHistoryEntry(const std::string& frontEnd, const TUpdateRequest& request,
                                     const TReadOutcome& outcome, const std::u16string& carriedVersion,
                                     const THistoryClock& clock);

// UTC, ISO 8601 with seconds, as the records hold it.
std::string UtcTimeText(std::chrono::system_clock::time_point t);

// $XDG_STATE_HOME/quentaris/history.jsonl, or ~/.local/state/quentaris/history.jsonl; empty when neither
// XDG_STATE_HOME nor HOME is set.
std::string HistoryPath();

std::string HistoryLine(const THistoryEntry& entry);
// False (and error set) for a line that is not one history record.
bool ParseHistoryLine(const std::string& line, THistoryEntry& entry, std::string& error);

// Appends one line with a single write to a file opened for appending, so earlier lines are never rewritten
// and concurrent writers do not interleave. The folder is made owner-only; a symbolic link is not followed.
bool AppendHistory(const THistoryEntry& entry, std::string& error, const std::string& path = HistoryPath());

// Reads every record; a line that cannot be read is skipped and reported through skipped (line number, why).
std::vector<THistoryEntry> ReadHistory(std::istream& in,
                                       const std::function<void(int line, const std::string& why)>& skipped);
// Every readable record of the file; a file that does not exist holds none. False when it exists but cannot
// be read.
bool ReadHistoryFile(const std::string& path, std::vector<THistoryEntry>& entries);

// The attempt that left this device half-updated: the newest attempt on it that touched its main controller,
// when that attempt failed or was stopped and no attempt has succeeded since. Attempts that stopped before
// the main controller change nothing either way. The device is known by its serial number and its USB
// serial number; an empty deviceSerial (a device that does not answer now) goes by the USB serial alone.
std::optional<THistoryEntry> FindUnfinished(const std::vector<THistoryEntry>& entries,
                                            const std::string& deviceSerial, const std::string& usbSerial);

}  // namespace quentaris
