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
#include <limits>
#include <optional>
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
    "CREATE TABLE IF NOT EXISTS import_skipped (line INTEGER NOT NULL, why TEXT NOT NULL);"
    // Each repair of a damaged store: attempts from first_new_id on were written after it.
    "CREATE TABLE IF NOT EXISTS repairs (id INTEGER PRIMARY KEY, time TEXT NOT NULL,"
    " first_new_id INTEGER NOT NULL, kept INTEGER NOT NULL, set_aside TEXT NOT NULL);"
    // The oldest schema a program must know to read this store: a later version that only adds what readers
    // may ignore keeps it low, so that this version's readers still read its store (and never write to it).
    "CREATE TABLE IF NOT EXISTS store_rules (min_reader INTEGER NOT NULL);"
    // How far history.jsonl was imported: the end of the last line taken, the line breaks up to it, and the
    // bytes just before that end, by which a later open knows that the file still begins as it was imported.
    "CREATE TABLE IF NOT EXISTS jsonl_import (id INTEGER PRIMARY KEY CHECK (id = 1),"
    " bytes INTEGER NOT NULL, lines INTEGER NOT NULL, tail BLOB NOT NULL);";

// A new store gets its indexes after the first import: built at once from the imported rows, they cost a sort,
// where kept up row by row they would be rewritten at every step of a long import.
const char* const kIndexes =
    "CREATE INDEX IF NOT EXISTS attempts_by_device ON attempts(usb_serial, device_serial, id)"
    " WHERE (outcome = 'success' OR marks_unfinished = 1);"
    "CREATE INDEX IF NOT EXISTS attempts_by_usb_serial ON attempts(usb_serial, id)"
    " WHERE (outcome = 'success' OR marks_unfinished = 1);";

// history.jsonl is imported this many lines to a transaction: memory and the write lock are held for one step
// at a time, however long the file.
constexpr int kImportStepLines = 10000;
// No record comes near this length: a longer line is passed over, not held.
constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
// How many bytes before the end of what was imported are kept to know the file again.
constexpr std::int64_t kTailBytes = 4096;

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
  void Blob(int i, const std::string& v) {
    sqlite3_bind_blob(m_Stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void Real(int i, double v) { sqlite3_bind_double(m_Stmt, i, v); }
  int Step() { return sqlite3_step(m_Stmt); }
  [[nodiscard]] std::string ColumnText(int i) const {
    const auto* p = sqlite3_column_text(m_Stmt, i);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p),
                                      static_cast<std::size_t>(sqlite3_column_bytes(m_Stmt, i)))
                        : std::string();
  }
  [[nodiscard]] std::string ColumnBlob(int i) const {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(m_Stmt, i));
    return p != nullptr ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(m_Stmt, i))) : std::string();
  }

 private:
  sqlite3_stmt* m_Stmt = nullptr;
};

// A read of its own when no transaction is open: the statements within see one state of the store.
class TReadTransaction {
 public:
  explicit TReadTransaction(sqlite3* db) : m_Db(db), m_Began(sqlite3_get_autocommit(db) != 0) {
    if (m_Began) m_Began = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~TReadTransaction() {
    if (m_Began) sqlite3_exec(m_Db, "COMMIT", nullptr, nullptr, nullptr);
  }
  TReadTransaction(const TReadTransaction&) = delete;
  TReadTransaction& operator=(const TReadTransaction&) = delete;

 private:
  sqlite3* m_Db;
  bool m_Began;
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

THistoryFault FaultOf(sqlite3* db) {
  switch (sqlite3_errcode(db) & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return THistoryFault::Busy;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return THistoryFault::Damaged;
    default: return THistoryFault::Other;
  }
}

bool TableExists(sqlite3* db, const char* name) {
  TStatement st(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  if (!st) return false;
  st.Text(1, name);
  return st.Step() == SQLITE_ROW;
}

// SQLite reads a file cut short as if the missing pages held nothing until a query happens to need them. The
// header says how long the file is; without a journal to complete it, a shorter file lost attempts.
bool WholeByItsHeader(const std::string& path, const struct stat& st, std::string& error) {
  struct stat wal {};
  if (::stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) return true;  // the journal may complete it
  unsigned char header[100];
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;  // the open proper says why
  const ssize_t n = ::pread(fd, header, sizeof header, 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, "SQLite format 3", 16) != 0) {
    error = path + ": not a history store (" + std::to_string(st.st_size) + " bytes, no database header)";
    return false;
  }
  const auto be32 = [&](int at) {
    return (uint32_t{header[at]} << 24) | (uint32_t{header[at + 1]} << 16) | (uint32_t{header[at + 2]} << 8) |
           uint32_t{header[at + 3]};
  };
  const uint32_t pageSize = header[16] == 0 && header[17] == 1 ? 65536u : (uint32_t{header[16]} << 8) | header[17];
  // The page count is valid only when written by the same change as the change counter.
  if (be32(92) != be32(24)) return true;
  const uint64_t expected = uint64_t{pageSize} * be32(28);
  if (static_cast<uint64_t>(st.st_size) < expected) {
    error = path + ": cut short (" + std::to_string(st.st_size) + " of " + std::to_string(expected) + " bytes)";
    return false;
  }
  return true;
}

// How far history.jsonl was imported (the table jsonl_import).
struct TImportMark {
  std::int64_t Bytes = 0;  // just after the last line taken
  std::int64_t Lines = 0;  // the line breaks up to there
  std::string Tail;        // the kTailBytes (or fewer) before Bytes
};

// The lines of history.jsonl from an offset on, one held at a time.
class TLineReader {
 public:
  enum class TGot { Line, Unended, End, Error };
  TLineReader(int fd, std::int64_t offset) : m_Fd(fd), m_ReadAt(offset), m_End(offset), m_Buf(65536) {}
  // The next line without its line break. Unended: what follows the last line break up to the end of the file
  // (a line being written, or the file's last line without its break). tooLong: the line is longer than any
  // record and line holds nothing of it.
  TGot Next(std::string& line, bool& tooLong) {
    line.clear();
    tooLong = false;
    for (;;) {
      if (m_Pos == m_Len) {
        ssize_t n = 0;
        do {
          n = ::pread(m_Fd, m_Buf.data(), m_Buf.size(), m_ReadAt);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return TGot::Error;
        if (n == 0) return line.empty() && !tooLong ? TGot::End : TGot::Unended;
        m_ReadAt += n;
        m_Pos = 0;
        m_Len = static_cast<std::size_t>(n);
      }
      const char* begin = m_Buf.data() + m_Pos;
      const void* lf = std::memchr(begin, '\n', m_Len - m_Pos);
      const std::size_t piece = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - begin)
                                              : m_Len - m_Pos;
      if (!tooLong && line.size() + piece <= kMaxLineBytes) {
        line.append(begin, piece);
      } else {
        tooLong = true;
        line.clear();
      }
      m_Pos += piece;
      if (lf != nullptr) {
        ++m_Pos;
        m_End = m_ReadAt - static_cast<std::int64_t>(m_Len - m_Pos);
        return TGot::Line;
      }
    }
  }
  // Just after the last line returned.
  [[nodiscard]] std::int64_t End() const { return m_End; }
  // Just after everything read: the end of the file once Unended was returned.
  [[nodiscard]] std::int64_t ReadTo() const { return m_ReadAt; }

 private:
  int m_Fd;
  std::int64_t m_ReadAt;
  std::int64_t m_End;
  std::vector<char> m_Buf;
  std::size_t m_Pos = 0;
  std::size_t m_Len = 0;
};

// count bytes of the file at offset; false when they cannot all be read.
bool ReadAt(int fd, std::int64_t offset, std::int64_t count, std::string& out) {
  out.assign(static_cast<std::size_t>(count), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, offset + static_cast<std::int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadTail(int fd, TImportMark& mark) {
  const std::int64_t from = std::max<std::int64_t>(0, mark.Bytes - kTailBytes);
  return ReadAt(fd, from, mark.Bytes - from, mark.Tail);
}

// The mark at the end of the file's last whole line, as if everything up to it had been imported.
bool MarkAtEnd(int fd, TImportMark& mark) {
  mark = TImportMark{};
  TLineReader reader(fd, 0);
  std::string line;
  bool tooLong = false;
  TLineReader::TGot got = TLineReader::TGot::Line;
  while ((got = reader.Next(line, tooLong)) == TLineReader::TGot::Line) ++mark.Lines;
  if (got == TLineReader::TGot::Error) return false;
  mark.Bytes = reader.End();
  return ReadTail(fd, mark);
}

// Whether the file still holds, where the import ended, the bytes it held then; unknown when it cannot be read.
std::optional<bool> Continues(int fd, std::int64_t size, const TImportMark& mark) {
  if (size < mark.Bytes) return false;
  std::string now;
  if (!ReadAt(fd, mark.Bytes - static_cast<std::int64_t>(mark.Tail.size()),
              static_cast<std::int64_t>(mark.Tail.size()), now)) {
    return std::nullopt;
  }
  return now == mark.Tail;
}

// The mark; found false when the store has none (made before imports were marked, or the mark was lost).
bool ReadMark(sqlite3* db, TImportMark& mark, bool& found, std::string& error) {
  found = false;
  TStatement st(db, "SELECT bytes, lines, tail FROM jsonl_import WHERE id = 1");
  if (!st) {
    // Without its table the statement cannot be made; any other failure is one.
    error = sqlite3_errmsg(db);
    TStatement table(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'jsonl_import'");
    if (!table) return false;
    const int rc = table.Step();
    if (rc == SQLITE_DONE) error.clear();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) error = sqlite3_errmsg(db);
    return rc == SQLITE_DONE;
  }
  const int rc = st.Step();
  if (rc == SQLITE_ROW) {
    mark.Bytes = sqlite3_column_int64(st.get(), 0);
    mark.Lines = sqlite3_column_int64(st.get(), 1);
    mark.Tail = st.ColumnBlob(2);
    found = true;
    return true;
  }
  if (rc == SQLITE_DONE) return true;
  error = sqlite3_errmsg(db);
  return false;
}

bool SaveMark(sqlite3* db, const TImportMark& mark, std::string& error) {
  TStatement st(db, "INSERT OR REPLACE INTO jsonl_import (id, bytes, lines, tail) VALUES (1, ?, ?, ?)");
  if (st) {
    st.Int(1, mark.Bytes);
    st.Int(2, mark.Lines);
    st.Blob(3, mark.Tail);
  }
  if (st && st.Step() == SQLITE_DONE) return true;
  error = sqlite3_errmsg(db);
  return false;
}

std::string UnfinishedQuery(bool withDeviceSerial) {
  return std::string("SELECT ") + kColumns + ", id FROM attempts WHERE usb_serial = ?1" +
         (withDeviceSerial ? " AND device_serial = ?2" : "") + " AND " + kDecisive + " ORDER BY id DESC LIMIT 1";
}

}  // namespace

THistoryStore::~THistoryStore() { sqlite3_close_v2(m_Db); }

std::string LegacyHistoryPath(const std::string& storePath) {
  return (std::filesystem::path(storePath).parent_path() / "history.jsonl").string();
}

std::unique_ptr<THistoryStore> THistoryStore::Open(const std::string& path, std::string& error, bool create,
                                                   THistoryFault* fault) {
  THistoryFault ignored = THistoryFault::None;
  THistoryFault& why = fault != nullptr ? *fault : ignored;
  why = THistoryFault::None;
  error.clear();
  if (path.empty()) {
    error = "no home folder to keep the history in";
    why = THistoryFault::Other;
    return nullptr;
  }
  const std::string legacy = LegacyHistoryPath(path);
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    error = path + ": " + std::strerror(errno);
    why = THistoryFault::Other;
    return nullptr;
  }
  struct stat old {};
  if (!exists && !create && ::lstat(legacy.c_str(), &old) != 0) return nullptr;  // nothing was ever recorded
  if (!MakePrivateFolder(std::filesystem::path(path).parent_path().string(), error)) {
    why = THistoryFault::Other;
    return nullptr;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    error = path + (S_ISLNK(st.st_mode) ? ": a symbolic link stands where the store belongs"
                                        : ": not a regular file where the store belongs");
    why = THistoryFault::Damaged;
    return nullptr;
  }
  if (exists && st.st_size == 0) {
    error = path + ": empty (0 bytes): the store was cut short or damaged";
    why = THistoryFault::Damaged;
    return nullptr;
  }
  if (exists && !WholeByItsHeader(path, st, error)) {
    why = THistoryFault::Damaged;
    return nullptr;
  }
  if (!exists && !Create(path, legacy, error, why)) return nullptr;
  return Connect(path, legacy, false, error, why);
}

std::unique_ptr<THistoryStore> THistoryStore::Connect(const std::string& path, const std::string& legacy, bool fresh,
                                                      std::string& error, THistoryFault& fault) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  std::unique_ptr<THistoryStore> store(new THistoryStore(db));
  if (rc != SQLITE_OK) {
    error = DbError(db, path);
    fault = FaultOf(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Programs that meet at a store being upgraded can be answered "database is locked" at once instead of
  // through the busy timeout: such an open is tried again within that time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    std::string why;
    THistoryFault found = THistoryFault::None;
    if (store->Prepare(legacy, fresh, why, found)) break;
    const bool busy = found == THistoryFault::Busy || (sqlite3_errcode(db) & 0xFF) == SQLITE_BUSY;
    if (!busy || std::chrono::steady_clock::now() >= until) {
      error = path;
      error += ": ";
      error += why;
      fault = found != THistoryFault::None ? found : FaultOf(db);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return store;
}

bool THistoryStore::Create(const std::string& path, const std::string& legacy, std::string& error,
                           THistoryFault& fault) {
  // Made complete under a name of its own, then linked into place: whoever finds the store finds it whole.
  const std::string temp = path + ".new-" + std::to_string(::getpid()) + "-" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const auto removeTemp = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((temp + suffix).c_str());
  };
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    fault = THistoryFault::Other;
    return false;
  }
  ::close(fd);
  {
    auto made = Connect(temp, legacy, true, error, fault);
    if (!made) {
      if (const auto at = error.find(temp); at != std::string::npos) error.replace(at, temp.size(), path);
      removeTemp();
      return false;
    }
    // Closing the only connection folds the journal into the file and syncs it.
  }
  const bool linked = ::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST;  // EEXIST: another was first
  const int linkErrno = errno;
  removeTemp();
  if (!linked) {
    error = path + ": " + std::strerror(linkErrno);
    fault = THistoryFault::Other;
    return false;
  }
  return true;
}

bool THistoryStore::Prepare(const std::string& legacyPath, bool fresh, std::string& error, THistoryFault& fault) {
  // WAL: readers never wait for a writer, and a write is one append to the log. FULL: each commit is synced,
  // so a "started" record is on the disk before the device is touched.
  if (!Exec(m_Db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", error)) return false;
  int v = 0;
  {
    TStatement version(m_Db, "PRAGMA user_version");
    if (!version || version.Step() != SQLITE_ROW) {
      error = sqlite3_errmsg(m_Db);
      return false;
    }
    v = sqlite3_column_int(version.get(), 0);
  }
  // Only with that statement finished: an import takes the write lock, which an open read would keep from it.
  if (v == kSchemaVersion) return CatchUp(legacyPath, error, fault);
  if (v > kSchemaVersion) {
    int minReader = v;
    if (TableExists(m_Db, "store_rules")) {
      TStatement rules(m_Db, "SELECT max(min_reader) FROM store_rules");
      if (rules && rules.Step() == SQLITE_ROW && sqlite3_column_type(rules.get(), 0) != SQLITE_NULL) {
        minReader = sqlite3_column_int(rules.get(), 0);
      }
    }
    if (minReader <= kSchemaVersion) {
      m_ReadOnly = true;
      return true;
    }
    error = "written by a newer version of the program (schema " + std::to_string(v) + "), which this one cannot read";
    fault = THistoryFault::Newer;
    return false;
  }
  // A store is linked into place with its schema: one without is what a cut or damage left.
  if (!fresh) {
    error = "holds no history (no schema): the store was cut short or damaged";
    fault = THistoryFault::Damaged;
    return false;
  }
  // The schema first; the import in steps after it; the version last, so that a file without it is known for one
  // that was never completed.
  if (!Exec(m_Db, "BEGIN IMMEDIATE", error)) return false;
  const bool made = Exec(m_Db, kSchema, error) &&
                    Exec(m_Db, "INSERT INTO store_rules (min_reader) VALUES (1)", error) &&
                    Exec(m_Db, "INSERT OR IGNORE INTO jsonl_import (id, bytes, lines, tail) VALUES (1, 0, 0, x'')",
                         error);
  if (!made) {
    std::string ignored;
    Exec(m_Db, "ROLLBACK", ignored);
    return false;
  }
  return Exec(m_Db, "COMMIT", error) && Import(legacyPath, true, error, fault) && Exec(m_Db, kIndexes, error) &&
         Exec(m_Db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), error);
}

THistoryFault THistoryStore::LastFault() const { return m_ReadOnly ? THistoryFault::Newer : FaultOf(m_Db); }

bool THistoryStore::Writable(std::string& error) const {
  if (!m_ReadOnly) return true;
  error = "written by a newer version of the program, which this one reads but does not write to";
  return false;
}

namespace {

// Closes the old history file on every path.
struct TFileCloser {
  int Fd;
  explicit TFileCloser(int fd) : Fd(fd) {}
  TFileCloser(const TFileCloser&) = delete;
  TFileCloser& operator=(const TFileCloser&) = delete;
  ~TFileCloser() {
    if (Fd >= 0) ::close(Fd);
  }
};

// history.jsonl for reading, only when it is a regular file (else errno says why: ELOOP for a symbolic link,
// ENODEV for anything else that is not a regular file).
// O_NOFOLLOW: the old file is read as the old program wrote it, not through a link someone put there.
// O_NONBLOCK: a FIFO put there would hold the open; only a regular file is read.
int OpenOldFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = ENODEV;
    return -1;
  }
  return fd;
}

// The mark of a store made before imports were marked. That import took the whole file as it was then, into the
// store's first attempts, and noted the lines it skipped: the lines that are those attempts in their order, or
// noted, are the ones it took. What follows them was added later.
bool MarkFromRows(sqlite3* db, int fd, TImportMark& mark, std::string& error) {
  mark = TImportMark{};
  {
    // The file as a whole was not read then: all of it is still to be imported.
    TStatement whole(db, "SELECT 1 FROM import_skipped WHERE line = 0 LIMIT 1");
    const int rc = whole ? whole.Step() : SQLITE_ERROR;
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) {
      error = sqlite3_errmsg(db);
      return false;
    }
  }
  TStatement rows(db, std::string("SELECT ") + kColumns + " FROM attempts ORDER BY id");
  TStatement noted(db, "SELECT line FROM import_skipped WHERE line > 0 ORDER BY rowid");
  if (!rows || !noted) {
    error = sqlite3_errmsg(db);
    return false;
  }
  std::int64_t nextNoted = 0;
  const auto advance = [&] {
    nextNoted = noted.Step() == SQLITE_ROW ? sqlite3_column_int64(noted.get(), 0) : std::numeric_limits<std::int64_t>::max();
  };
  advance();
  TLineReader reader(fd, 0);
  std::string line;
  bool tooLong = false;
  while (reader.Next(line, tooLong) == TLineReader::TGot::Line) {
    const std::int64_t number = mark.Lines + 1;
    while (nextNoted < number) advance();
    bool taken = line.empty() && !tooLong;
    if (!taken && nextNoted == number) {
      taken = true;
      advance();
    } else if (!taken && !tooLong) {
      THistoryEntry e;
      std::string why;
      taken = ParseHistoryLine(line, e, why) && rows.Step() == SQLITE_ROW && HistoryLine(EntryAt(rows)) == HistoryLine(e);
    }
    if (!taken) break;
    mark.Lines = number;
    mark.Bytes = reader.End();
  }
  if (!ReadTail(fd, mark)) {
    error = std::string("history.jsonl: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool THistoryStore::CatchUp(const std::string& legacyPath, std::string& error, THistoryFault& fault) {
  // Nothing added since the last look: one stat and the mark.
  struct stat st {};
  if (::lstat(legacyPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  TImportMark mark;
  bool marked = false;
  if (!ReadMark(m_Db, mark, marked, error)) return false;
  if (marked && st.st_size == mark.Bytes) return true;
  if (marked && st.st_size > mark.Bytes) {
    // A line still being written (or left cut by a program that died while it wrote) is no reason to take the
    // write lock: it is imported once it is whole.
    const int fd = OpenOldFile(legacyPath);
    if (fd < 0) return true;  // tried again at the next open
    const TFileCloser closer(fd);
    TLineReader reader(fd, mark.Bytes);
    std::string line;
    bool tooLong = false;
    THistoryEntry e;
    std::string why;
    if (Continues(fd, st.st_size, mark) == std::optional<bool>(true) &&
        reader.Next(line, tooLong) == TLineReader::TGot::Unended && (tooLong || !ParseHistoryLine(line, e, why))) {
      return true;
    }
  }
  return Import(legacyPath, false, error, fault);
}

bool THistoryStore::Import(const std::string& legacyPath, bool fresh, std::string& error, THistoryFault& fault) {
  TStatement skip(m_Db, "INSERT INTO import_skipped (line, why) VALUES (?, ?)");
  TStatement insert(m_Db, std::string("INSERT INTO attempts (") + kColumns +
                              ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!skip || !insert) {
    error = sqlite3_errmsg(m_Db);
    return false;
  }
  const auto note = [&](std::int64_t line, const std::string& why) {
    sqlite3_reset(skip.get());
    skip.Int(1, line);
    skip.Text(2, why);
    return skip.Step() == SQLITE_DONE;
  };
  // What failed is known before the rollback answers for itself (a store busy beyond the wait is tried again).
  const auto rollback = [&] {
    fault = FaultOf(m_Db);
    std::string ignored;
    Exec(m_Db, "ROLLBACK", ignored);
    return false;
  };
  // An old file that cannot be read never stops the store from being made: a new store notes why (line 0); an
  // open of a store goes on without it and tries again the next time.
  const auto notRead = [&](const std::string& why) {
    if (!fresh) return true;
    if (!Exec(m_Db, "BEGIN IMMEDIATE", error)) return false;
    if (!note(0, why)) {
      error = sqlite3_errmsg(m_Db);
      return rollback();
    }
    return Exec(m_Db, "COMMIT", error);
  };
  const int fd = OpenOldFile(legacyPath);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    return notRead(errno == ELOOP    ? std::string("a symbolic link, not read")
                   : errno == ENODEV ? std::string("not a regular file, not read")
                                     : std::string(std::strerror(errno)));
  }
  const TFileCloser closer(fd);
  // A step of lines at a time, the mark moved in the same transaction: a program that dies in the middle leaves
  // each line imported once, and the next open goes on from the mark. Another program importing at the same
  // time is met at the mark, which each step reads afresh under the write lock.
  for (bool more = true; more;) {
    more = false;
    if (!Exec(m_Db, "BEGIN IMMEDIATE", error)) {
      fault = FaultOf(m_Db);
      return false;
    }
    TImportMark mark;
    bool marked = false;
    if (!ReadMark(m_Db, mark, marked, error)) return rollback();
    if (!marked && !(Exec(m_Db, kSchema, error) && MarkFromRows(m_Db, fd, mark, error))) return rollback();
    struct stat st {};
    const std::optional<bool> same =
        ::fstat(fd, &st) == 0 ? Continues(fd, st.st_size, mark) : std::optional<bool>();
    std::string unreadable;
    if (!same) {
      unreadable = std::strerror(errno);
    } else if (!*same) {
      // Replaced or rewritten: what it holds now cannot be told from what was imported, and importing it again
      // would count attempts twice. Lines added to it from now on are read.
      TImportMark atEnd;
      if (!MarkAtEnd(fd, atEnd)) {
        unreadable = std::strerror(errno);
      } else if (note(0, "changed since it was imported; only lines added to it later are read")) {
        mark = atEnd;
      } else {
        error = sqlite3_errmsg(m_Db);
        return rollback();
      }
    } else {
      // Read from its first byte: a note that the file could not be read holds no more.
      if (mark.Bytes == 0 && !Exec(m_Db, "DELETE FROM import_skipped WHERE line = 0", error)) return rollback();
      TImportMark next = mark;
      TLineReader reader(fd, next.Bytes);
      std::string line;
      bool tooLong = false;
      bool ok = true;
      const auto add = [&](const THistoryEntry& e) {
        sqlite3_reset(insert.get());
        BindEntry(insert, e);
        return insert.Step() == SQLITE_DONE;
      };
      for (int taken = 0; ok && !more;) {
        const TLineReader::TGot got = reader.Next(line, tooLong);
        if (got == TLineReader::TGot::Error) {
          unreadable = std::string(std::strerror(errno)) + " after line " + std::to_string(next.Lines);
          break;
        }
        if (got == TLineReader::TGot::End) break;
        THistoryEntry e;
        std::string why;
        const bool parsed = !tooLong && !line.empty() && ParseHistoryLine(line, e, why);
        if (got == TLineReader::TGot::Unended) {
          // The last line without its line break: taken when it is a whole record, else left until it is. A
          // line break written after it later ends an empty line.
          if (parsed) {
            ok = add(e);
            next.Bytes = reader.ReadTo();
          }
          break;
        }
        ++next.Lines;
        next.Bytes = reader.End();
        if (parsed) {
          ok = add(e);
        } else if (tooLong || !line.empty()) {
          ok = note(next.Lines, tooLong ? std::string("longer than any record") : why);
        }
        more = ++taken == kImportStepLines;
      }
      if (!ok) {
        error = sqlite3_errmsg(m_Db);
        return rollback();
      }
      // Without the bytes before its end the mark could not know the file again: the step is not kept.
      if (!ReadTail(fd, next)) {
        rollback();
        return notRead(std::strerror(errno));
      }
      mark = next;
    }
    if (!unreadable.empty()) {
      // What this step took stays, with its mark; the rest waits for a file that can be read.
      more = false;
      if (fresh && !note(0, unreadable)) {
        error = sqlite3_errmsg(m_Db);
        return rollback();
      }
    }
    if (!SaveMark(m_Db, mark, error)) return rollback();
    if (!Exec(m_Db, "COMMIT", error)) return rollback();
  }
  return true;
}

bool THistoryStore::Append(const THistoryEntry& entry, std::string& error, int64_t* id) {
  if (!Writable(error)) return false;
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
  if (!Writable(error)) return false;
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
  if (!Writable(error)) return false;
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
  THistoryWord word;
  const bool ok = Judge(deviceSerial, usbSerial, word, error);
  found = std::move(word.Unfinished);
  return ok;
}

bool THistoryStore::Judge(const std::string& deviceSerial, const std::string& usbSerial, THistoryWord& word,
                          std::string& error) {
  word = THistoryWord{};
  const auto failed = [&] {
    error = sqlite3_errmsg(m_Db);
    word.Readable = false;
    word.Unknown = error;
    word.Fault = FaultOf(m_Db);
    return false;
  };
  // The newest decisive attempt by serial number and USB serial number, then by the USB serial number alone
  // (see FindUnfinished in History.h); either one unfinished makes the device unfinished.
  int64_t decisiveId = 0;
  for (const bool bySerial : {true, false}) {
    if (bySerial && deviceSerial.empty()) continue;
    TStatement st(m_Db, UnfinishedQuery(bySerial));
    if (!st) return failed();
    st.Text(1, usbSerial);
    if (bySerial) st.Text(2, deviceSerial);
    const int rc = st.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return failed();
    if (rc == SQLITE_DONE) continue;
    THistoryEntry e = EntryAt(st);
    decisiveId = std::max<int64_t>(decisiveId, sqlite3_column_int64(st.get(), 22));
    // An unfinished device stays unfinished whatever a repair lost: that much is known.
    if (e.Outcome != "success") {
      word.Unfinished = std::move(e);
      return true;
    }
  }
  if (!TableExists(m_Db, "repairs")) return true;
  TStatement repair(m_Db, "SELECT first_new_id, time FROM repairs ORDER BY id DESC LIMIT 1");
  if (!repair) return failed();
  const int repaired = repair.Step();
  if (repaired == SQLITE_DONE) return true;
  if (repaired != SQLITE_ROW) return failed();
  if (decisiveId >= sqlite3_column_int64(repair.get(), 0)) return true;
  word.Readable = false;
  word.Unknown = "the history was repaired on " + repair.ColumnText(1) +
                 " after damage, and its records of this device may have been lost";
  return true;
}

std::string THistoryStore::UnfinishedPlan(bool withDeviceSerial) {
  TStatement st(m_Db, "EXPLAIN QUERY PLAN " + UnfinishedQuery(withDeviceSerial));
  std::string plan;
  while (st && st.Step() == SQLITE_ROW) plan += st.ColumnText(3) + "; ";
  return plan;
}

bool THistoryStore::ForEach(const std::function<void(const THistoryEntry&)>& each, std::string& error) {
  return ForEach(
      0,
      [&](const THistoryEntry& e) {
        each(e);
        return true;
      },
      error);
}

bool THistoryStore::ForEach(std::size_t limit, const std::function<bool(const THistoryEntry&)>& each,
                            std::string& error) {
  const TReadTransaction reading(m_Db);
  // The newest limit rows begin at the limit-th id from the end; from there on in order, one row at a time.
  int64_t from = 0;
  if (limit > 0) {
    TStatement first(m_Db, "SELECT id FROM attempts ORDER BY id DESC LIMIT 1 OFFSET ?");
    if (!first) {
      error = sqlite3_errmsg(m_Db);
      return false;
    }
    first.Int(1, static_cast<int64_t>(limit - 1));
    const int rc = first.Step();
    if (rc == SQLITE_ROW) from = sqlite3_column_int64(first.get(), 0);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      error = sqlite3_errmsg(m_Db);
      return false;
    }
  }
  TStatement st(m_Db, std::string("SELECT ") + kColumns + " FROM attempts WHERE id >= ? ORDER BY id");
  if (!st) {
    error = sqlite3_errmsg(m_Db);
    return false;
  }
  st.Int(1, from);
  int rc = SQLITE_ROW;
  while ((rc = st.Step()) == SQLITE_ROW) {
    if (!each(EntryAt(st))) return true;
  }
  if (rc == SQLITE_DONE) return true;
  error = sqlite3_errmsg(m_Db);
  return false;
}

bool THistoryStore::Read(std::vector<THistoryEntry>& entries, std::string& error, std::size_t limit) {
  entries.clear();
  return ForEach(
      limit,
      [&](const THistoryEntry& e) {
        entries.push_back(e);
        return true;
      },
      error);
}

std::int64_t THistoryStore::Count(std::string& error) {
  TStatement st(m_Db, "SELECT count(*) FROM attempts");
  if (!st || st.Step() != SQLITE_ROW) {
    error = sqlite3_errmsg(m_Db);
    return -1;
  }
  return sqlite3_column_int64(st.get(), 0);
}

bool THistoryStore::HasAttempts(bool& any, std::string& error) {
  TStatement st(m_Db, "SELECT 1 FROM attempts LIMIT 1");
  const int rc = st ? st.Step() : SQLITE_ERROR;
  any = rc == SQLITE_ROW;
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return true;
  error = sqlite3_errmsg(m_Db);
  return false;
}

bool THistoryStore::BeginRead(std::string& error) {
  // A read transaction takes its view at its first read: that read is made here.
  bool any = false;
  if (Exec(m_Db, "BEGIN", error) && HasAttempts(any, error)) return true;
  EndRead();
  return false;
}

void THistoryStore::EndRead() {
  if (sqlite3_get_autocommit(m_Db) != 0) return;
  std::string ignored;
  Exec(m_Db, "COMMIT", ignored);
}

bool THistoryStore::ImportSkipped(std::vector<THistorySkippedLine>& lines, std::string& error) {
  lines.clear();
  return ForEachSkipped([&](const THistorySkippedLine& s) { lines.push_back(s); }, error);
}

bool THistoryStore::ForEachSkipped(const std::function<void(const THistorySkippedLine&)>& each,
                                   std::string& error) {
  TStatement st(m_Db, "SELECT line, why FROM import_skipped ORDER BY rowid");
  if (!st) {
    error = sqlite3_errmsg(m_Db);
    return false;
  }
  int rc = SQLITE_ROW;
  while ((rc = st.Step()) == SQLITE_ROW) each({sqlite3_column_int(st.get(), 0), st.ColumnText(1)});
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

THistoryWord HistoryWordIn(const std::string& path, const std::string& deviceSerial, const std::string& usbSerial) {
  THistoryWord word;
  std::string error;
  THistoryFault fault = THistoryFault::None;
  auto store = THistoryStore::Open(path, error, false, &fault);
  if (!store) {
    if (error.empty()) return word;  // nothing was ever recorded
    word.Readable = false;
    word.Unknown = error;
    word.Fault = fault;
    return word;
  }
  if (!store->Judge(deviceSerial, usbSerial, word, error)) word.Unknown = path + ": " + word.Unknown;
  return word;
}

std::string HistoryFaultAdvice(THistoryFault fault, const std::string& program) {
  switch (fault) {
    case THistoryFault::None: return {};
    case THistoryFault::Busy: return "another program holds the history; run the command again once it has let go";
    case THistoryFault::Damaged:
      return "run `" + program + " history --repair` to set the damaged store aside and keep what can still be read";
    case THistoryFault::Newer: return "use the newer version of this program that wrote it";
    case THistoryFault::Other: return "once the history can be read and written, run the command again";
  }
  return {};
}

bool RepairHistory(const std::string& path, THistoryRepair& report, std::string& error) {
  report = THistoryRepair{};
  THistoryFault fault = THistoryFault::None;
  {
    auto store = THistoryStore::Open(path, error, false, &fault);
    if (store) {
      // A store that opens may still have damaged pages the open did not touch.
      TStatement check(store->m_Db, "PRAGMA quick_check");
      const bool sound = check && check.Step() == SQLITE_ROW && check.ColumnText(0) == "ok";
      if (sound) {
        error = path + ": the history store is sound; there is nothing to repair";
        return false;
      }
      fault = THistoryFault::Damaged;
    } else if (error.empty()) {
      error = path + ": there is no history store yet; there is nothing to repair";
      return false;
    } else if (fault != THistoryFault::Damaged) {
      // A store of a newer version, one another program holds, or one the system refuses is not damaged:
      // moving it aside would lose it for the programs that can use it.
      error += "; it is not damaged, so it is left as it is";
      return false;
    }
  }
  const std::string stamp = UtcTimeText(std::chrono::system_clock::now());
  std::string aside = path + ".damaged-" + stamp;
  for (char& c : aside) {
    if (c == ':') c = '-';  // a name every file system and archive takes
  }
  struct stat st {};
  if (::lstat(aside.c_str(), &st) == 0) aside += "-" + std::to_string(::getpid());
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    error = path + ": cannot move it aside: " + std::strerror(errno);
    return false;
  }
  // Its journal holds committed attempts too: it goes along, under the name SQLite looks for beside it.
  for (const char* suffix : {"-wal", "-shm"}) {
    if (::rename((path + suffix).c_str(), (aside + suffix).c_str()) != 0 && errno != ENOENT) {
      error = path + suffix + ": cannot move it aside: " + std::strerror(errno);
      return false;
    }
  }
  report.SetAside = aside;
  // What SQLite can still read, row by row; past a damaged stretch the read goes on from further ids.
  std::vector<THistoryEntry> kept;
  struct stat asideStat {};
  if (::lstat(aside.c_str(), &asideStat) == 0 && S_ISREG(asideStat.st_mode)) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(aside.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    THistoryStore damaged(raw);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(raw, kBusyTimeoutMs);
      int64_t after = 0;
      int64_t gap = 1;
      for (int stretch = 0; stretch < 40;) {
        TStatement rows(raw, std::string("SELECT ") + kColumns + ", id FROM attempts WHERE id > ? ORDER BY id");
        if (!rows) break;
        rows.Int(1, after);
        int step = SQLITE_ROW;
        bool any = false;
        while ((step = rows.Step()) == SQLITE_ROW) {
          kept.push_back(EntryAt(rows));
          after = sqlite3_column_int64(rows.get(), 22);
          any = true;
          gap = 1;
        }
        if (step == SQLITE_DONE) break;
        report.Incomplete = true;
        if (!any) {
          after += gap;
          gap *= 2;
          ++stretch;
        }
      }
    }
  }
  if (kept.empty() || report.Incomplete) report.Incomplete = true;
  report.Kept = static_cast<int64_t>(kept.size());
  // What history.jsonl holds by now counts as imported. Lines the damaged store had not taken yet cannot be
  // told from lines it took, and taken again after the repair they would settle their devices; left out, those
  // devices stay unknown until an attempt after the repair settles them. Lines added later are imported.
  TImportMark imported;
  const std::string legacy = LegacyHistoryPath(path);
  struct stat oldStat {};
  if (::lstat(legacy.c_str(), &oldStat) == 0 && S_ISREG(oldStat.st_mode)) {
    const int fd = OpenOldFile(legacy);
    const bool read = fd >= 0 && MarkAtEnd(fd, imported);
    if (fd >= 0) ::close(fd);
    if (!read) imported = TImportMark{oldStat.st_size, 0, {}};
  }
  // The new store takes the kept attempts and the mark of the repair in one transaction, before it is linked
  // into place, so no program sees it half-filled.
  const std::string temp = path + ".new-" + std::to_string(::getpid()) + "-repair";
  const auto removeTemp = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((temp + suffix).c_str());
  };
  removeTemp();
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = temp + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  {
    // No old history.jsonl import: what it held is among the kept attempts already.
    auto fresh = THistoryStore::Connect(temp, temp + ".no-import", true, error, fault);
    bool ok = static_cast<bool>(fresh) && Exec(fresh->m_Db, "BEGIN IMMEDIATE", error);
    if (ok) {
      TStatement insert(fresh->m_Db, std::string("INSERT INTO attempts (") + kColumns +
                                         ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
      ok = static_cast<bool>(insert);
      for (std::size_t i = 0; ok && i < kept.size(); ++i) {
        sqlite3_reset(insert.get());
        BindEntry(insert, kept[i]);
        ok = insert.Step() == SQLITE_DONE;
      }
      ok = ok && SaveMark(fresh->m_Db, imported, error);
      TStatement mark(fresh->m_Db,
                      "INSERT INTO repairs (time, first_new_id, kept, set_aside) VALUES (?, "
                      "(SELECT coalesce(max(id), 0) + 1 FROM attempts), ?, ?)");
      ok = ok && static_cast<bool>(mark);
      if (ok) {
        mark.Text(1, stamp);
        mark.Int(2, report.Kept);
        mark.Text(3, std::filesystem::path(aside).filename().string());
        ok = mark.Step() == SQLITE_DONE;
      }
      if (!ok && error.empty()) error = sqlite3_errmsg(fresh->m_Db);
      ok = ok ? Exec(fresh->m_Db, "COMMIT", error) : (Exec(fresh->m_Db, "ROLLBACK", error), false);
    }
    if (!ok) {
      removeTemp();
      return false;
    }
  }
  if (::link(temp.c_str(), path.c_str()) != 0) {
    const int linkErrno = errno;
    removeTemp();
    error = path + ": " + std::strerror(linkErrno) + " (the damaged store is at " + aside + ")";
    return false;
  }
  removeTemp();
  return true;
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
  int64_t id = 0;
  auto store = THistoryStore::Open(m_Path, error, true, &m_Fault);
  if (store && !store->Append(StartedEntry(std::move(entry)), error, &id)) {
    m_Fault = store->LastFault();
  }
  if (!store || m_Fault != THistoryFault::None) {
    // The message goes to a person who must find the store: it names it whatever failed.
    if (error.find(m_Path) == std::string::npos) error = m_Path + ": " + error;
    return false;
  }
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
