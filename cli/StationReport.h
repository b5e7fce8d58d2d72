// The station's session report: one row per device attempt, appended as each attempt ends, by a thread of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "CliCommon.h"
#include "UpdateResult.h"

namespace quentaris::cli {

// CSV or JSON by the file name's ending. A new report is made whole under a unique temporary name and moved
// to its name only if nothing is there; the station then holds a lock on it (a second station is refused)
// and appends each attempt in one write, flushed to the disk: a row costs the same at the 5000th attempt as
// at the first, and a kill leaves every row written before it. In a JSON report each row goes in before the
// closing counts, which are written again with it, so the file stays one whole document.
// Rows that could not be written wait and are tried again with the next one (or after a second). The writer
// thread owns what it works on: a disk that never returns from a write keeps that thread, never the station.
class TStationReport {
 public:
  // A write that has not returned for this long counts as the disk not taking the rows, as a failed one does.
  static constexpr std::chrono::seconds kStalledAfter{5};

  TStationReport(std::string path, TCarried carried, std::string started);
  // Closes with a few seconds for the rows that wait.
  ~TStationReport();
  TStationReport(const TStationReport&) = delete;
  TStationReport& operator=(const TStationReport&) = delete;

  enum class TOpen { Ok, Exists, Locked, Failed };
  // Makes the report, or with append continues the one there (its rows stay, its counts count on; made
  // when there is none). error: what to tell the user.
  TOpen Open(bool append, std::string& error);
  // time: when the device's attempt began (UTC). Never blocks on the disk.
  void Add(const TDeviceResult& r, const std::string& time);
  // Waits until no row waits (written, or its write failed); true when every row is on the disk.
  bool Flush();
  // Writes what waits, trying again every second until `until`, and ends the writer; false (error set) when
  // rows could not be written by then. A writer blocked on a stalled disk is left to the process's end, with
  // the report's descriptor.
  bool Close(std::string& error, std::chrono::steady_clock::time_point until);

  // Rows are waiting because a write failed, or because the disk has not taken them for stalledAfter; the
  // reason.
  [[nodiscard]] bool Failing(std::chrono::steady_clock::duration stalledAfter = kStalledAfter) const;
  [[nodiscard]] std::string LastError() const;
  // Rows not written (yet; after Close, those missing from the report).
  [[nodiscard]] std::size_t Waiting() const;
  // Counts as the report has them (earlier rows of an appended report included).
  [[nodiscard]] std::map<std::string, int> Counts() const;
  // The continued report's last row for this device (its USB and device serial numbers), from before this
  // station, has it up to date at this very version against the same carried one.
  [[nodiscard]] bool RecordedUpToDate(const TDeviceResult& r) const;

  // The CSV columns, in order.
  static const std::vector<std::string>& Columns();

 private:
  struct TShared;
  [[nodiscard]] bool Json() const;
  [[nodiscard]] std::string Header() const;
  // Opens, locks and reads the report there. gone: it was removed or replaced between the look at its name
  // and the lock (a station that continued a JSON report put a new file in its place), so the caller looks
  // again.
  TOpen LockEarlier(std::string& text, mode_t& mode, bool& gone, std::string& error);
  bool Create(const std::string& text, int mode, bool replace, std::string& error);

  std::string m_Path;
  TCarried m_Carried;
  std::string m_Started;
  // A continued report's last row of each device, from before this station: (usb_serial, device_serial) ->
  // outcome, version_before, carried_version. Read at the start only.
  struct TLastRow {
    std::string Outcome;
    std::string Version;
    std::string Carried;
  };
  std::map<std::pair<std::string, std::string>, TLastRow> m_EarlierLast;

  std::shared_ptr<TShared> m_Shared;
  std::thread m_Thread;
};

// A CSV field: quoted when it holds a comma, a quote or a line break; null is an empty field.
std::string CsvField(const nlohmann::json& value);
// The records of a CSV text, quotes undone; false when it ends inside quotes.
bool ParseCsv(const std::string& text, std::vector<std::vector<std::string>>& records);

}  // namespace quentaris::cli
