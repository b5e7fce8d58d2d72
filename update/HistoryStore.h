// The update history's store: one SQLite row per attempt, written and read by every front end and process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "History.h"

struct sqlite3;

namespace quentaris {

// A line of the imported history.jsonl that could not be read.
struct THistorySkippedLine {
  int Line = 0;
  std::string Why;
};

// One open connection to the store. The file lives in an owner-only folder and is opened without following
// a symbolic link; WAL journaling and a busy timeout let several programs (the window, command lines, a
// station) write at once, and every change is a transaction synced to disk, so a program killed or a
// machine losing power at any moment leaves the store readable with every committed attempt.
// One connection serves one thread at a time; each job opens its own.
class THistoryStore {
 public:
  THistoryStore(const THistoryStore&) = delete;
  THistoryStore& operator=(const THistoryStore&) = delete;
  ~THistoryStore();

  // Opens the store at path, creating its folder and file when create is set. The first time, the
  // history.jsonl that earlier versions wrote beside it is imported (and left where it is). Without create, a
  // store that does not exist yet is made only when there is such a file to import; otherwise the result is
  // null with error empty: nothing was ever recorded.
  static std::unique_ptr<THistoryStore> Open(const std::string& path, std::string& error, bool create = true);

  // Adds one attempt; id, when given, receives its row for a later Update.
  bool Append(const THistoryEntry& entry, std::string& error, int64_t* id = nullptr);
  // Adds many attempts in one transaction (an import, a benchmark's fill).
  bool AppendAll(const std::vector<THistoryEntry>& entries, std::string& error);
  // Replaces the attempt in row id (the record of an attempt begun with Append).
  bool Update(int64_t id, const THistoryEntry& entry, std::string& error);

  // FindUnfinished's rule, answered from the device's index without reading other records.
  bool FindUnfinished(const std::string& deviceSerial, const std::string& usbSerial,
                      std::optional<THistoryEntry>& found, std::string& error);

  // The attempts in the order they began, oldest first; limit > 0 keeps only the newest limit of them.
  bool Read(std::vector<THistoryEntry>& entries, std::string& error, std::size_t limit = 0);
  // Every attempt in that order, one at a time, without holding them all.
  bool ForEach(const std::function<void(const THistoryEntry&)>& each, std::string& error);
  std::int64_t Count(std::string& error);

  // The lines of the imported history.jsonl that could not be read, as the import found them.
  bool ImportSkipped(std::vector<THistorySkippedLine>& lines, std::string& error);

  // The query plan of the unfinished look-up (for the benchmark: it must use the device index).
  std::string UnfinishedPlan(bool withDeviceSerial);

 private:
  explicit THistoryStore(sqlite3* db) : m_Db(db) {}
  bool Prepare(const std::string& legacyPath, std::string& error);
  bool Import(const std::string& legacyPath, std::string& error);

  sqlite3* m_Db;
};

// The history.jsonl earlier versions appended to, beside the store at storePath.
std::string LegacyHistoryPath(const std::string& storePath);

// Records one finished attempt (opens the store, adds the row, closes it).
bool AppendHistory(const THistoryEntry& entry, std::string& error, const std::string& path = HistoryPath());

// FindUnfinished for one device from the store at path. False (error set) when the store cannot be read; a
// store never written holds no unfinished device.
bool FindUnfinishedIn(const std::string& path, const std::string& deviceSerial, const std::string& usbSerial,
                      std::optional<THistoryEntry>& found, std::string& error);

// One attempt's record from its start: Start writes it as "started" right before the attempt's first change
// to the device, Finish replaces it with the outcome (or appends the outcome when Start could not write).
// A program that dies between the two leaves the "started" row, which makes the device unfinished.
class THistoryAttempt {
 public:
  explicit THistoryAttempt(std::string path = HistoryPath()) : m_Path(std::move(path)) {}
  bool Start(THistoryEntry entry, std::string& error);
  bool Finish(const THistoryEntry& entry, std::string& error);
  [[nodiscard]] bool Started() const { return m_Id.has_value(); }

 private:
  std::string m_Path;
  std::optional<int64_t> m_Id;
};

// The record of an attempt that has begun to change the device and has not ended: outcome "started".
THistoryEntry StartedEntry(THistoryEntry entry);

}  // namespace quentaris
