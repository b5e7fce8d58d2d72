// Writing the station's report as CSV or JSON: made whole under a unique name, then one appended write per attempt.
#include "StationReport.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>

#include "OutputJson.h"

namespace quentaris::cli {

using nlohmann::json;

namespace {

bool WriteAllAt(int fd, const std::string& text, off_t at) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Folder(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

void SyncFolder(const std::string& path) {
  if (const int dir = ::open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

std::string Cannot(const std::string& path, int error) {
  return "cannot write the report " + path + ": " + std::strerror(error);
}

std::map<std::string, int> ZeroCounts() {
  std::map<std::string, int> counts = OutcomeCounts();
  counts["not-started"] = 0;
  return counts;
}

}  // namespace

const std::vector<std::string>& TStationReport::Columns() {
  static const std::vector<std::string> columns{
      "time",           "usb_serial",  "usb_port",    "description",     "device_serial", "variant",
      "version_before", "version_after", "carried_version", "outcome",       "exit_code",
      "failed_step",    "result_code",   "message",         "duration_s",    "battery_percent"};
  return columns;
}

std::string CsvField(const json& value) {
  if (value.is_null()) return "";
  std::string text = value.is_string() ? value.get<std::string>() : Dump(value, false);
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

bool ParseCsv(const std::string& text, std::vector<std::vector<std::string>>& records) {
  records.clear();
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  bool any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
      continue;
    }
    any = true;
    if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.push_back(std::move(field));
      field.clear();
    } else if (c == '\n') {
      fields.push_back(std::move(field));
      field.clear();
      records.push_back(std::move(fields));
      fields.clear();
      any = false;
    } else if (c != '\r') {
      field += c;
    }
  }
  if (any || !field.empty()) {
    fields.push_back(std::move(field));
    records.push_back(std::move(fields));
  }
  return !quoted;
}

namespace {

std::string Trailer(bool json, const std::map<std::string, int>& counts) {
  if (!json) return {};
  nlohmann::json c = nlohmann::json::object();
  for (const auto& [k, n] : counts) c[k] = n;
  return "\n  ],\n  \"counts\": " + Dump(c, false) + "\n}\n";
}

std::string RowText(bool json, const nlohmann::json& row, bool first) {
  if (json) return std::string(first ? "" : ",") + "\n    " + Dump(row, false);
  std::string line;
  for (const std::string& c : TStationReport::Columns()) {
    line += (line.empty() ? "" : ",") + CsvField(row.contains(c) ? row.at(c) : nlohmann::json(nullptr));
  }
  return line + "\n";
}

}  // namespace

// What the writer thread works on. Open fills in the file's part before the thread starts; from then on only
// the thread touches it. The rest is under the mutex.
struct TStationReport::TShared {
  std::string Path;
  bool IsJson = false;
  int Fd = -1;
  off_t Tail = 0;  // where the next row goes (JSON: where the trailer starts)
  std::string TrailerOnDisk;
  std::size_t RowsOnDisk = 0;
  std::map<std::string, int> CountsOnDisk;

  mutable std::mutex Mutex;
  std::condition_variable Wake;
  std::deque<json> Pending;
  std::map<std::string, int> Counts;  // of the rows written and waiting
  bool Closing = false;
  bool Abandoned = false;  // the close gave up: nothing more is written
  bool Done = false;       // the writer thread ended
  bool Writing = false;
  std::chrono::steady_clock::time_point WritingSince;
  bool Failed = false;  // the last write failed
  std::string Error;

  // Under the mutex: the reason rows wait, or "" when they do not (or not for long). While the station runs
  // the text stays the same as the seconds pass (a log gets it once); at the end it says how long.
  [[nodiscard]] std::string ReasonLocked(std::chrono::steady_clock::duration stalledAfter, bool atEnd) const {
    if (Failed) return Error;
    if (!Writing) return {};
    const auto blocked = std::chrono::steady_clock::now() - WritingSince;
    if (blocked < stalledAfter) return {};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(atEnd ? blocked : stalledAfter).count();
    return "cannot write the report " + Path + ": the disk has taken no row for " + (atEnd ? "" : "over ") +
           std::to_string(seconds) + " s";
  }
  bool WritePending(std::unique_lock<std::mutex>& lock);
  static void Writer(const std::shared_ptr<TShared>& s);
};

TStationReport::TStationReport(std::string path, TCarried carried, std::string started)
    : m_Path(std::move(path)), m_Carried(std::move(carried)), m_Started(std::move(started)),
      m_Shared(std::make_shared<TShared>()) {
  m_Shared->Path = m_Path;
  m_Shared->IsJson = Json();
  m_Shared->Counts = ZeroCounts();
  m_Shared->CountsOnDisk = m_Shared->Counts;
}

TStationReport::~TStationReport() {
  std::string error;
  Close(error, std::chrono::steady_clock::now() + kStalledAfter);
}

bool TStationReport::Json() const { return m_Path.ends_with(".json"); }

std::string TStationReport::Header() const {
  if (Json()) {
    return "{\n  \"started\": " + Dump(json(m_Started), false) +
           ",\n  \"carried_version\": " + Dump(json(CarriedVersionText(m_Carried)), false) + ",\n  \"attempts\": [";
  }
  std::string text;
  for (const std::string& c : Columns()) text += (text.empty() ? "" : ",") + c;
  return text + "\n";
}

bool TStationReport::Create(const std::string& text, int mode, bool replace, std::string& error) {
  // A name of its own beside the report: two stations given one path never share a temporary file.
  std::random_device random;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
    temp = m_Path + suffix;
    // 0666 leaves the umask to decide, as for any new file of the user's.
    fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = Cannot(m_Path, errno);
    return false;
  }
  // Locked before it gets its name: nobody can take the report between the rename and the lock.
  const bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && (mode < 0 || ::fchmod(fd, static_cast<mode_t>(mode)) == 0) &&
                  WriteAllAt(fd, text, 0) && ::fsync(fd) == 0 &&
                  (replace ? ::rename(temp.c_str(), m_Path.c_str()) == 0
                           : ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, m_Path.c_str(), RENAME_NOREPLACE) == 0);
  const int failure = errno;
  if (!ok) {
    ::close(fd);
    ::unlink(temp.c_str());
    error = failure == EEXIST ? "the report " + m_Path + " exists already" : Cannot(m_Path, failure);
    errno = failure;
    return false;
  }
  SyncFolder(m_Path);
  m_Shared->Fd = fd;
  return true;
}

TStationReport::TOpen TStationReport::LockEarlier(std::string& text, mode_t& mode, bool& gone,
                                                  std::string& error) {
  gone = false;
  const int fd = ::open(m_Path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    gone = errno == ENOENT;
    error = Cannot(m_Path, errno);
    return TOpen::Failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    error = "the report " + m_Path + " is being written by another station";
    return TOpen::Locked;
  }
  // The lock holds the file opened, which need not be the one the name shows any more.
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || ::lstat(m_Path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino) {
    ::close(fd);
    gone = true;
    error = "the report " + m_Path + " was replaced while this station opened it";
    return TOpen::Failed;
  }
  mode = held.st_mode & 07777;
  text.clear();
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read the report " + m_Path + ": " + std::strerror(errno);
      ::close(fd);
      return TOpen::Failed;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  m_Shared->Fd = fd;
  return TOpen::Ok;
}

TStationReport::TOpen TStationReport::Open(bool append, std::string& error) {
  const std::string exists = "the report " + m_Path +
                             " exists already; add --append to continue it, or choose "
                             "another file";
  // Stations started together with --append may all find no report: the one whose new report gets the name
  // holds it locked from before, and the others then find it there, being written. A report removed or
  // replaced between the look at its name and the lock is looked at again.
  constexpr int kLooks = 8;
  std::string earlier;
  mode_t mode = 0;
  bool made = false;
  for (int look = 1;; ++look) {
    struct stat st {};
    if (::lstat(m_Path.c_str(), &st) != 0) {
      if (Create(Header() + Trailer(Json(), m_Shared->Counts), -1, false, error)) {
        made = true;
        break;
      }
      if (errno != EEXIST) return TOpen::Failed;
      if (!append) {
        error = exists;
        return TOpen::Exists;
      }
      // Made by another station meanwhile: continued, or refused while that station writes it.
    } else if (!append) {
      error = exists;
      return TOpen::Exists;
    }
    bool gone = false;
    const TOpen locked = LockEarlier(earlier, mode, gone, error);
    if (locked == TOpen::Ok) break;
    if (!gone || look >= kLooks) return locked;
  }
  std::size_t rows = 0;
  if (made) {
    m_Shared->Tail = static_cast<off_t>(Json() ? Header().size() : (Header() + Trailer(Json(), m_Shared->Counts)).size());
    m_Shared->TrailerOnDisk = Trailer(Json(), m_Shared->Counts);
  } else {
    const auto count = [&](const std::string& outcome) {
      if (!outcome.empty()) ++m_Shared->Counts[outcome];
    };
    if (Json()) {
      json doc = json::parse(earlier, nullptr, false);
      if (doc.is_discarded() || !doc.is_object() || !doc.contains("attempts") || !doc["attempts"].is_array()) {
        error = "the report " + m_Path + " is not a station report; it is left as it is";
        return TOpen::Failed;
      }
      // Written once more in this station's layout (its own started time and rows stay), so that each new row
      // can go in right before the counts.
      if (doc.contains("started") && doc["started"].is_string()) m_Started = doc["started"].get<std::string>();
      std::string text = Header();
      const auto field = [](const json& row, const char* name) {
        return row.is_object() && row.contains(name) && row[name].is_string() ? row[name].get<std::string>()
                                                                              : std::string();
      };
      for (const json& row : doc["attempts"]) {
        count(field(row, "outcome"));
        m_EarlierLast[{field(row, "usb_serial"), field(row, "device_serial")}] =
            TLastRow{field(row, "outcome"), field(row, "version_before"), field(row, "carried_version")};
        text += RowText(Json(), row, rows++ == 0);
      }
      m_Shared->Tail = static_cast<off_t>(text.size());
      text += Trailer(Json(), m_Shared->Counts);
      const int fd = m_Shared->Fd;
      m_Shared->Fd = -1;
      if (!Create(text, static_cast<int>(mode), true, error)) {
        ::close(fd);
        return TOpen::Failed;
      }
      ::close(fd);
    } else {
      std::vector<std::vector<std::string>> records;
      if (!ParseCsv(earlier, records) || records.empty() || records[0] != Columns()) {
        ::close(m_Shared->Fd);
        m_Shared->Fd = -1;
        error = "the report " + m_Path + " is not a station report; it is left as it is";
        return TOpen::Failed;
      }
      const auto column = [](const char* name) {
        return static_cast<std::size_t>(std::find(Columns().begin(), Columns().end(), name) -
                                        Columns().begin());
      };
      const std::size_t at = column("outcome");
      for (std::size_t k = 1; k < records.size(); ++k) {
        const std::vector<std::string>& record = records[k];
        const auto field = [&record, &column](const char* name) {
          const std::size_t i = column(name);
          return i < record.size() ? record[i] : std::string();
        };
        if (record.size() > at) count(record[at]);
        m_EarlierLast[{field("usb_serial"), field("device_serial")}] =
            TLastRow{field("outcome"), field("version_before"), field("carried_version")};
        ++rows;
      }
      // A row cut short by a crash is ended, so that the next one starts on a line of its own.
      if (!earlier.empty() && earlier.back() != '\n') {
        if (!WriteAllAt(m_Shared->Fd, "\n", static_cast<off_t>(earlier.size()))) {
          error = Cannot(m_Path, errno);
          return TOpen::Failed;
        }
        earlier += '\n';
      }
      m_Shared->Tail = static_cast<off_t>(earlier.size());
    }
    m_Shared->TrailerOnDisk = Trailer(Json(), m_Shared->Counts);
  }
  m_Shared->RowsOnDisk = rows;
  m_Shared->CountsOnDisk = m_Shared->Counts;
  m_Thread = std::thread([shared = m_Shared] { TShared::Writer(shared); });
  return TOpen::Ok;
}

void TStationReport::Add(const TDeviceResult& r, const std::string& time) {
  json row = ResultJson(r, m_Carried);
  row.erase("index");  // the driver's index says nothing once the device is gone
  row["time"] = time;
  std::lock_guard lock(m_Shared->Mutex);
  if (!r.Outcome.empty()) ++m_Shared->Counts[r.Outcome];
  m_Shared->Pending.push_back(std::move(row));
  m_Shared->Wake.notify_all();
}

bool TStationReport::TShared::WritePending(std::unique_lock<std::mutex>& lock) {
  std::vector<json> rows(Pending.begin(), Pending.end());
  std::map<std::string, int> counts = CountsOnDisk;
  for (const json& row : rows) {
    if (row.contains("outcome") && row["outcome"].is_string()) ++counts[row["outcome"].get<std::string>()];
  }
  std::string text;
  std::size_t on = RowsOnDisk;
  for (const json& row : rows) text += RowText(IsJson, row, on++ == 0);
  const std::string rowsText = text;
  text += Trailer(IsJson, counts);
  Writing = true;
  WritingSince = std::chrono::steady_clock::now();
  lock.unlock();
  // One write, then to the disk: a kill between two rows leaves a whole report.
  bool ok = WriteAllAt(Fd, text, Tail) && ::fdatasync(Fd) == 0;
  const int failure = errno;
  if (!ok) {
    // Back to the report as it was: the old counts in their place, nothing half-written after them.
    WriteAllAt(Fd, TrailerOnDisk, Tail);
    (void)::ftruncate(Fd, Tail + static_cast<off_t>(TrailerOnDisk.size()));
    ::fdatasync(Fd);
  }
  lock.lock();
  Writing = false;
  if (!ok) {
    Error = Cannot(Path, failure);
    Failed = true;
    return false;
  }
  Tail += static_cast<off_t>(rowsText.size());
  TrailerOnDisk = Trailer(IsJson, counts);
  RowsOnDisk = on;
  CountsOnDisk = counts;
  Pending.erase(Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(rows.size()));
  Failed = false;
  Error.clear();
  return true;
}

void TStationReport::TShared::Writer(const std::shared_ptr<TShared>& s) {
  std::unique_lock lock(s->Mutex);
  for (;;) {
    if (s->Failed) {
      // A full disk may get room again: the waiting rows are tried once a second, and with each new one;
      // while closing too, until the close gives up.
      const std::size_t waiting = s->Pending.size();
      const bool closing = s->Closing;
      s->Wake.wait_for(lock, std::chrono::seconds(1), [&] {
        return s->Abandoned || s->Pending.size() != waiting || s->Closing != closing;
      });
    } else {
      s->Wake.wait(lock, [&] { return s->Abandoned || s->Closing || !s->Pending.empty(); });
    }
    if (s->Abandoned) break;
    if (!s->Pending.empty()) s->WritePending(lock);
    s->Wake.notify_all();
    if (s->Closing && s->Pending.empty()) break;
  }
  s->Done = true;
  s->Wake.notify_all();
}

bool TStationReport::Flush() {
  std::unique_lock lock(m_Shared->Mutex);
  m_Shared->Wake.wait(lock, [this] {
    return !m_Thread.joinable() || m_Shared->Done || m_Shared->Failed ||
           (m_Shared->Pending.empty() && !m_Shared->Writing);
  });
  return m_Shared->Pending.empty();
}

bool TStationReport::Close(std::string& error, std::chrono::steady_clock::time_point until) {
  const std::shared_ptr<TShared>& s = m_Shared;
  bool leftBehind = false;
  if (m_Thread.joinable()) {
    std::unique_lock lock(s->Mutex);
    s->Closing = true;
    s->Wake.notify_all();
    if (!s->Wake.wait_until(lock, until, [&] { return s->Done; })) {
      s->Abandoned = true;
      s->Wake.notify_all();
      // One waiting for its next try ends at once; one blocked in a write on a stalled disk is left there.
      leftBehind = s->Writing;
      if (!leftBehind) s->Wake.wait(lock, [&] { return s->Done; });
    }
    lock.unlock();
    if (leftBehind) {
      m_Thread.detach();
    } else {
      m_Thread.join();
    }
  }
  std::lock_guard lock(s->Mutex);
  if (!leftBehind && s->Fd >= 0) {
    ::close(s->Fd);
    s->Fd = -1;
  }
  if (!s->Pending.empty()) {
    std::string why = s->ReasonLocked(std::chrono::steady_clock::duration::zero(), true);
    if (why.empty()) why = "cannot write the report " + m_Path;
    error = why + " (" + std::to_string(s->Pending.size()) + " attempts missing from it)";
    return false;
  }
  return true;
}

bool TStationReport::Failing(std::chrono::steady_clock::duration stalledAfter) const {
  std::lock_guard lock(m_Shared->Mutex);
  return !m_Shared->Pending.empty() && !m_Shared->ReasonLocked(stalledAfter, false).empty();
}

std::string TStationReport::LastError() const {
  std::lock_guard lock(m_Shared->Mutex);
  return m_Shared->ReasonLocked(kStalledAfter, false);
}

std::size_t TStationReport::Waiting() const {
  std::lock_guard lock(m_Shared->Mutex);
  return m_Shared->Pending.size();
}

bool TStationReport::RecordedUpToDate(const TDeviceResult& r) const {
  const json row = ResultJson(r, m_Carried);
  const auto text = [&row](const char* name) {
    return row[name].is_string() ? row[name].get<std::string>() : std::string();
  };
  const auto it = m_EarlierLast.find({text("usb_serial"), text("device_serial")});
  return it != m_EarlierLast.end() && it->second.Outcome == "up-to-date" && text("outcome") == "up-to-date" &&
         !text("device_serial").empty() && it->second.Version == text("version_before") &&
         !it->second.Version.empty() && it->second.Carried == text("carried_version");
}

std::map<std::string, int> TStationReport::Counts() const {
  std::lock_guard lock(m_Shared->Mutex);
  return m_Shared->Counts;
}

}  // namespace quentaris::cli
