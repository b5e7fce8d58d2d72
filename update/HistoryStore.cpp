// The SQLite store of the update history: opening it safely, its schema, the import of the old JSON lines.
#include "HistoryStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

namespace quentaris {

namespace {

// Another program holding the write lock (a long import, a checkpoint) is waited for this long.
constexpr int kBusyTimeoutMs = 10000;
// The schema of this version; user_version holds it once the tables exist and history.jsonl was imported.
constexpr int kSchemaVersion = 1;

// An attempt counts for the unfinished rule when it succeeded or when it leaves the device unfinished should
// it be the newest; the partial indexes hold only those, so the look-up never steps over other attempts.
constexpr const char* kDecisive = "(outcome = 'success' OR marks_unfinished = 1)";

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS attempts ("
    " id INTEGER PRIMARY KEY,"
    " kind TEXT NOT NULL, time TEXT NOT NULL, front_end TEXT NOT NULL,"
    " device_serial TEXT NOT NULL, usb_serial TEXT NOT NULL, description TEXT NOT NULL, variant TEXT NOT NULL,"
    " version_before TEXT NOT NULL, version_after TEXT NOT NULL, carried_version TEXT NOT NULL,"
    " outcome TEXT NOT NULL, failed_step TEXT NOT NULL, result_code INTEGER NOT NULL, detail TEXT NOT NULL,"
    " duration_s REAL NOT NULL, main_touched INTEGER NOT NULL,"
    " main_result TEXT NOT NULL, aux_result TEXT NOT NULL, main_sha256 TEXT NOT NULL, aux_sha256 TEXT NOT NULL,"
    " found_unfinished INTEGER NOT NULL, marks_unfinished INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS attempts_by_device ON attempts(usb_serial, device_serial, id)"
    " WHERE (outcome = 'success' OR marks_unfinished = 1);"
    "CREATE INDEX IF NOT EXISTS attempts_by_usb_serial ON attempts(usb_serial, id)"
    " WHERE (outcome = 'success' OR marks_unfinished = 1);"
    "CREATE TABLE IF NOT EXISTS import_skipped (line INTEGER NOT NULL, why TEXT NOT NULL);";

constexpr const char* kColumns =
    "kind, time, front_end, device_serial, usb_serial, description, variant, version_before, version_after,"
    " carried_version, outcome, failed_step, result_code, detail, duration_s, main_touched, main_result,"
    " aux_result, main_sha256, aux_sha256, found_unfinished, marks_unfinished";

std::string DbError(sqlite3* db, const std::string& what) {
  return what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

// A prepared statement, finalized on every path.
class TStatement {
 public:
  TStatement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &m_Stmt, nullptr) != SQLITE_OK) m_Stmt = nullptr;
  }
  ~TStatement() { sqlite3_finalize(m_Stmt); }
  TStatement(const TStatement&) = delete;
  TStatement& operator=(const TStatement&) = delete;
  explicit operator bool() const { return m_Stmt != nullptr; }
  sqlite3_stmt* get() const { return m_Stmt; }
  void Text(int i, const std::string& v) {
    sqlite3_bind_text(m_Stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void Int(int i, int64_t v) { sqlite3_bind_int64(m_Stmt, i, v); }
  void Real(int i, double v) { sqlite3_bind_double(m_Stmt, i, v); }
  int Step() { return sqlite3_step(m_Stmt); }
  [[nodiscard]] std::string ColumnText(int i) const {
    const auto* p = sqlite3_column_text(m_Stmt, i);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p),
                                      static_cast<std::size_t>(sqlite3_column_bytes(m_Stmt, i)))
                        : std::string();
  }

 private:
  sqlite3_stmt* m_Stmt = nullptr;
};

void BindEntry(TStatement& st, const THistoryEntry& e) {
  int i = 1;
  for (const std::string* v : {&e.Kind, &e.Time, &e.FrontEnd, &e.DeviceSerial, &e.UsbSerial, &e.Description,
                               &e.Variant, &e.VersionBefore, &e.VersionAfter, &e.CarriedVersion, &e.Outcome,
                               &e.FailedStep}) {
    st.Text(i++, *v);
  }
  st.Int(i++, e.ResultCode);
  st.Text(i++, e.Detail);
  st.Real(i++, e.DurationSeconds);
  st.Int(i++, e.MainTouched ? 1 : 0);
  for (const std::string* v : {&e.MainResult, &e.AuxResult, &e.MainSha256, &e.AuxSha256}) st.Text(i++, *v);
  st.Int(i++, e.FoundUnfinished ? 1 : 0);
  st.Int(i, e.MainTouched || e.FoundUnfinished ? 1 : 0);
}

THistoryEntry EntryAt(const TStatement& st) {
  THistoryEntry e;
  int i = 0;
  for (std::string* v : {&e.Kind, &e.Time, &e.FrontEnd, &e.DeviceSerial, &e.UsbSerial, &e.Description,
                         &e.Variant, &e.VersionBefore, &e.VersionAfter, &e.CarriedVersion, &e.Outcome,
                         &e.FailedStep}) {
    *v = st.ColumnText(i++);
  }
  e.ResultCode = sqlite3_column_int(st.get(), i++);
  e.Detail = st.ColumnText(i++);
  e.DurationSeconds = sqlite3_column_double(st.get(), i++);
  e.MainTouched = sqlite3_column_int(st.get(), i++) != 0;
  for (std::string* v : {&e.MainResult, &e.AuxResult, &e.MainSha256, &e.AuxSha256}) *v = st.ColumnText(i++);
  e.FoundUnfinished = sqlite3_column_int(st.get(), i) != 0;
  return e;
}

bool Exec(sqlite3* db, const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

std::string UnfinishedQuery(bool withDeviceSerial) {
  return std::string("SELECT ") + kColumns + " FROM attempts WHERE usb_serial = ?1" +
         (withDeviceSerial ? " AND device_serial = ?2" : "") + " AND " + kDecisive + " ORDER BY id DESC LIMIT 1";
}

}  // namespace

THistoryStore::~THistoryStore() { sqlite3_close_v2(m_Db); }

std::string LegacyHistoryPath(const std::string& storePath) {
  return (std::filesystem::path(storePath).parent_path() / "history.jsonl").string();
}

std::unique_ptr<THistoryStore> THistoryStore::Open(const std::string& path, std::string& error, bool create) {
  error.clear();
  if (path.empty()) {
    error = "no home folder to keep the history in";
    return nullptr;
  }
  const std::string legacy = LegacyHistoryPath(path);
  struct stat st {};
  if (!create && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT && ::lstat(legacy.c_str(), &st) != 0) {
    return nullptr;
  }
  if (!MakePrivateFolder(std::filesystem::path(path).parent_path().string(), error)) return nullptr;
  // The file is made here, owner-only and not through a symbolic link; SQLite gives its WAL and shared-memory
  // files the same permissions.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  ::close(fd);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  std::unique_ptr<THistoryStore> store(new THistoryStore(db));
  if (rc != SQLITE_OK) {
    error = DbError(db, path);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Programs that meet at a store being made (turned to WAL, its tables created) can be answered "database is
  // locked" at once instead of through the busy timeout: such an open is tried again within that time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    std::string why;
    if (store->Prepare(legacy, why)) break;
    if ((sqlite3_errcode(db) & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= until) {
      error = path;
      error += ": ";
      error += why;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return store;
}

bool THistoryStore::Prepare(const std::string& legacyPath, std::string& error) {
  // WAL: readers never wait for a writer, and a write is one append to the log. FULL: each commit is synced,
  // so a "started" record is on the disk before the device is touched.
  if (!Exec(m_Db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", error)) return false;
  {
    TStatement version(m_Db, "PRAGMA user_version");
    if (!version || version.Step() != SQLITE_ROW) {
      error = sqlite3_errmsg(m_Db);
      return false;
    }
    const int v = sqlite3_column_int(version.get(), 0);
    if (v == kSchemaVersion) return true;
    if (v > kSchemaVersion) {
      error = "written by a newer version of the program (schema " + std::to_string(v) + ")";
      return false;
    }
  }
  // The first program to get here makes the tables and imports; the others wait for its lock and then find
  // the version set.
  if (!Exec(m_Db, "BEGIN IMMEDIATE", error)) return false;
  bool done = false;
  {
    TStatement version(m_Db, "PRAGMA user_version");
    done = version && version.Step() == SQLITE_ROW && sqlite3_column_int(version.get(), 0) == kSchemaVersion;
  }
  if (done) return Exec(m_Db, "COMMIT", error);
  const bool ok = Exec(m_Db, kSchema, error) && Import(legacyPath, error) &&
       Exec(m_Db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), error);
  if (!ok) {
    std::string ignored;
    Exec(m_Db, "ROLLBACK", ignored);
    return false;
  }
  return Exec(m_Db, "COMMIT", error);
}

bool THistoryStore::Import(const std::string& legacyPath, std::string& error) {
  // O_NOFOLLOW: the old file is read as the old program wrote it, not through a link someone put there.
  const int fd = ::open(legacyPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    error = legacyPath + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      error = legacyPath + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  TStatement insert(m_Db, std::string("INSERT INTO attempts (") + kColumns +
                              ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  TStatement skip(m_Db, "INSERT INTO import_skipped (line, why) VALUES (?, ?)");
  if (!insert || !skip) {
    error = sqlite3_errmsg(m_Db);
    return false;
  }
  bool ok = true;
  std::istringstream in(text);
  for (const THistoryEntry& e : ReadHistory(in, [&](int line, const std::string& why) {
         sqlite3_reset(skip.get());
         skip.Int(1, line);
         skip.Text(2, why);
         ok = ok && skip.Step() == SQLITE_DONE;
       })) {
    sqlite3_reset(insert.get());
    BindEntry(insert, e);
    ok = ok && insert.Step() == SQLITE_DONE;
  }
  if (!ok) error = sqlite3_errmsg(m_Db);
  return ok;
}

bool THistoryStore::Append(const THistoryEntry& entry, std::string& error, int64_t* id) {
  TStatement st(m_Db, std::string("INSERT INTO attempts (") + kColumns +
                          ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!st) {
    error = sqlite3_errmsg(m_Db);
    return false;
  }
  BindEntry(st, entry);
  if (st.Step() != SQLITE_DONE) {
    error = sqlite3_errmsg(m_Db);
    return false;
  }
  if (id != nullptr) *id = sqlite3_last_insert_rowid(m_Db);
  return true;
}

bool THistoryStore::AppendAll(const std::vector<THistoryEntry>& entries, std::string& error) {
  if (!Exec(m_Db, "BEGIN IMMEDIATE", error)) return false;
  bool ok = true;
  {
    TStatement st(m_Db, std::string("INSERT INTO attempts (") + kColumns +
                            ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    ok = static_cast<bool>(st);
    for (std::size_t i = 0; ok && i < entries.size(); ++i) {
      sqlite3_reset(st.get());
      BindEntry(st, entries[i]);
      ok = st.Step() == SQLITE_DONE;
    }
  }
  if (!ok) {
    error = sqlite3_errmsg(m_Db);
    std::string ignored;
    Exec(m_Db, "ROLLBACK", ignored);
    return false;
  }
  return Exec(m_Db, "COMMIT", error);
}

bool THistoryStore::Update(int64_t id, const THistoryEntry& entry, std::string& error) {
  TStatement st(m_Db, std::string("UPDATE attempts SET (") + kColumns +
                          ") = (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) WHERE id = ?23");
  if (!st) {
    error = sqlite3_errmsg(m_Db);
    return false;
  }
  BindEntry(st, entry);
  st.Int(23, id);
  if (st.Step() != SQLITE_DONE) {
    error = sqlite3_errmsg(m_Db);
    return false;
  }
  if (sqlite3_changes(m_Db) != 1) {
    error = "the attempt's record is gone";
    return false;
  }
  return true;
}

bool THistoryStore::FindUnfinished(const std::string& deviceSerial, const std::string& usbSerial,
                                   std::optional<THistoryEntry>& found, std::string& error) {
  found.reset();
  TStatement st(m_Db, UnfinishedQuery(!deviceSerial.empty()));
  if (!st) {
    error = sqlite3_errmsg(m_Db);
    return false;
  }
  st.Text(1, usbSerial);
  if (!deviceSerial.empty()) st.Text(2, deviceSerial);
  const int rc = st.Step();
  if (rc == SQLITE_ROW) {
    THistoryEntry e = EntryAt(st);
    if (e.Outcome != "success") found = std::move(e);
    return true;
  }
  if (rc == SQLITE_DONE) return true;
  error = sqlite3_errmsg(m_Db);
  return false;
}

std::string THistoryStore::UnfinishedPlan(bool withDeviceSerial) {
  TStatement st(m_Db, "EXPLAIN QUERY PLAN " + UnfinishedQuery(withDeviceSerial));
  std::string plan;
  while (st && st.Step() == SQLITE_ROW) plan += st.ColumnText(3) + "; ";
  return plan;
}

bool THistoryStore::ForEach(const std::function<void(const THistoryEntry&)>& each, std::string& error) {
  TStatement st(m_Db, std::string("SELECT ") + kColumns + " FROM attempts ORDER BY id");
  if (!st) {
    error = sqlite3_errmsg(m_Db);
    return false;
  }
  int rc = SQLITE_ROW;
  while ((rc = st.Step()) == SQLITE_ROW) each(EntryAt(st));
  if (rc == SQLITE_DONE) return true;
  error = sqlite3_errmsg(m_Db);
  return false;
}

bool THistoryStore::Read(std::vector<THistoryEntry>& entries, std::string& error, std::size_t limit) {
  entries.clear();
  // The newest limit rows, read backwards through the primary key and put in order again.
  TStatement st(m_Db, std::string("SELECT ") + kColumns + " FROM attempts ORDER BY id DESC" +
                          (limit > 0 ? " LIMIT " + std::to_string(limit) : std::string()));
  if (!st) {
    error = sqlite3_errmsg(m_Db);
    return false;
  }
  int rc = SQLITE_ROW;
  while ((rc = st.Step()) == SQLITE_ROW) entries.push_back(EntryAt(st));
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(m_Db);
    return false;
  }
  std::reverse(entries.begin(), entries.end());
  return true;
}

std::int64_t THistoryStore::Count(std::string& error) {
  TStatement st(m_Db, "SELECT count(*) FROM attempts");
  if (!st || st.Step() != SQLITE_ROW) {
    error = sqlite3_errmsg(m_Db);
    return -1;
  }
  return sqlite3_column_int64(st.get(), 0);
}

bool THistoryStore::ImportSkipped(std::vector<THistorySkippedLine>& lines, std::string& error) {
  lines.clear();
  TStatement st(m_Db, "SELECT line, why FROM import_skipped ORDER BY rowid");
  if (!st) {
    error = sqlite3_errmsg(m_Db);
    return false;
  }
  int rc = SQLITE_ROW;
  while ((rc = st.Step()) == SQLITE_ROW) lines.push_back({sqlite3_column_int(st.get(), 0), st.ColumnText(1)});
  if (rc == SQLITE_DONE) return true;
  error = sqlite3_errmsg(m_Db);
  return false;
}

bool AppendHistory(const THistoryEntry& entry, std::string& error, const std::string& path) {
  auto store = THistoryStore::Open(path, error);
  return store && store->Append(entry, error);
}

bool FindUnfinishedIn(const std::string& path, const std::string& deviceSerial, const std::string& usbSerial,
                      std::optional<THistoryEntry>& found, std::string& error) {
  found.reset();
  auto store = THistoryStore::Open(path, error, false);
  if (!store) return error.empty();
  return store->FindUnfinished(deviceSerial, usbSerial, found, error);
}

THistoryEntry StartedEntry(THistoryEntry entry) {
  entry.Outcome = "started";
  entry.FailedStep = "none";
  entry.ResultCode = 0;
  entry.Detail = "begun and not ended: the attempt is under way, or its program was ended or lost power while "
                 "it changed the device";
  entry.VersionAfter.clear();
  entry.DurationSeconds = 0;
  entry.MainTouched = true;
  return entry;
}

bool THistoryAttempt::Start(THistoryEntry entry, std::string& error) {
  auto store = THistoryStore::Open(m_Path, error);
  int64_t id = 0;
  if (!store || !store->Append(StartedEntry(std::move(entry)), error, &id)) return false;
  m_Id = id;
  return true;
}

bool THistoryAttempt::Finish(const THistoryEntry& entry, std::string& error) {
  auto store = THistoryStore::Open(m_Path, error);
  if (!store) return false;
  if (m_Id && store->Update(*m_Id, entry, error)) return true;
  // Without its started record (it could not be written, or it is gone), the outcome is a record of its own.
  return store->Append(entry, error);
}

}  // namespace quentaris
