// The station's session report: one row per device attempt, appended as each attempt ends, by a thread of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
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
// Rows that could not be written wait and are tried again with the next one (or after a second).
class TStationReport {
 public:
  TStationReport(std::string path, TCarried carried, std::string started);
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
  // Writes what waits and ends the writer; false (error set) when rows could not be written.
  bool Close(std::string& error);

  // Rows are waiting because a write failed (while running); the reason.
  [[nodiscard]] bool Failing() const { return m_Failing.load(); }
  [[nodiscard]] std::string LastError() const;
  // Counts as the report has them (earlier rows of an appended report included).
  [[nodiscard]] std::map<std::string, int> Counts() const;
  // The continued report's last row for this device (its USB and device serial numbers), from before this
  // station, has it up to date at this very version against the same carried one.
  [[nodiscard]] bool RecordedUpToDate(const TDeviceResult& r) const;

  // The CSV columns, in order.
  static const std::vector<std::string>& Columns();

 private:
  [[nodiscard]] bool Json() const;
  [[nodiscard]] std::string Header() const;
  [[nodiscard]] std::string Trailer(const std::map<std::string, int>& counts) const;
  [[nodiscard]] std::string RowText(const nlohmann::json& row, bool first) const;
  // Opens, locks and reads the report there. gone: it was removed or replaced between the look at its name
  // and the lock (a station that continued a JSON report put a new file in its place), so the caller looks
  // again.
  TOpen LockEarlier(std::string& text, mode_t& mode, bool& gone, std::string& error);
  bool Create(const std::string& text, int mode, bool replace, std::string& error);
  void Writer();
  bool WritePending(std::unique_lock<std::mutex>& lock);

  std::string m_Path;
  TCarried m_Carried;
  std::string m_Started;
  int m_Fd = -1;
  off_t m_Tail = 0;         // where the next row goes (JSON: where the trailer starts)
  std::string m_TrailerOnDisk;
  std::size_t m_RowsOnDisk = 0;
  // A continued report's last row of each device, from before this station: (usb_serial, device_serial) ->
  // outcome, version_before, carried_version. Read at the start only.
  struct TLastRow {
    std::string Outcome;
    std::string Version;
    std::string Carried;
  };
  std::map<std::pair<std::string, std::string>, TLastRow> m_EarlierLast;

  mutable std::mutex m_Mutex;
  std::condition_variable m_Wake;
  std::deque<nlohmann::json> m_Pending;
  std::map<std::string, int> m_Counts;  // of the rows written and waiting
  std::map<std::string, int> m_CountsOnDisk;
  bool m_Closing = false;
  bool m_Writing = false;
  std::string m_Error;
  std::atomic<bool> m_Failing{false};
  std::thread m_Thread;
};

// A CSV field: quoted when it holds a comma, a quote or a line break; null is an empty field.
std::string CsvField(const nlohmann::json& value);
// The records of a CSV text, quotes undone; false when it ends inside quotes.
bool ParseCsv(const std::string& text, std::vector<std::vector<std::string>>& records);

}  // namespace quentaris::cli
