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

// What the history says about one device's last update.
struct THistoryWord {
  // False: nobody knows whether its last update finished (Unknown says why): the store could not be read, or
  // it was repaired after damage and holds no word on the device since.
  bool Readable = true;
  std::string Unknown;
  THistoryFault Fault = THistoryFault::None;
  std::optional<THistoryEntry> Unfinished;  // its last update was begun and not completed
};

// What a repair did.
struct THistoryRepair {
  std::string SetAside;  // where the damaged file now is
  std::int64_t Kept = 0;  // attempts read from it into the new store
  bool Incomplete = false;  // some of its records could not be read
};

// Moves a damaged store (THistoryFault::Damaged) aside with its journal, keeps every attempt SQLite can still
// read from it in a new store at path, and marks the new store repaired: devices with no decisive attempt
// since are unknown. Refuses (false, error set) a store that is sound, busy or of a newer version.
bool RepairHistory(const std::string& path, THistoryRepair& report, std::string& error);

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
  // history.jsonl that earlier versions wrote beside it is imported (and left where it is); each later open
  // imports the lines an earlier version has added to it since. When there are none that costs a stat of the
  // file, and when there is a file, a look at how far it was imported. Without create, a
  // store that does not exist yet is made only when there is such a file to import; otherwise the result is
  // null with error empty: nothing was ever recorded.
  // A new store is made under another name and linked into place complete, so a file at path that is empty
  // or has no tables was cut short or damaged, never a store being made. A store of a newer version that
  // declares it can be read by this one is opened read-only (ReadOnly); writes to it are refused.
  static std::unique_ptr<THistoryStore> Open(const std::string& path, std::string& error, bool create = true,
                                             THistoryFault* fault = nullptr);
  [[nodiscard]] bool ReadOnly() const { return m_ReadOnly; }
  // What the last failed call met (a write refused as read-only counts as Newer).
  [[nodiscard]] THistoryFault LastFault() const;

  // Adds one attempt; id, when given, receives its row for a later Update.
  bool Append(const THistoryEntry& entry, std::string& error, int64_t* id = nullptr);
  // Adds many attempts in one transaction (an import, a benchmark's fill).
  bool AppendAll(const std::vector<THistoryEntry>& entries, std::string& error);
  // Replaces the attempt in row id (the record of an attempt begun with Append).
  bool Update(int64_t id, const THistoryEntry& entry, std::string& error);

  // FindUnfinished's rule, answered from the device's index without reading other records.
  bool FindUnfinished(const std::string& deviceSerial, const std::string& usbSerial,
                      std::optional<THistoryEntry>& found, std::string& error);
  // The same, and after a repair (RepairHistory) a device with no decisive attempt since is unknown: records
  // of it may have been lost. False (error set) when the store cannot be read.
  bool Judge(const std::string& deviceSerial, const std::string& usbSerial, THistoryWord& word, std::string& error);

  // The attempts in the order they began, oldest first; limit > 0 keeps only the newest limit of them.
  bool Read(std::vector<THistoryEntry>& entries, std::string& error, std::size_t limit = 0);
  // Every attempt in that order, one at a time, without holding them all.
  bool ForEach(const std::function<void(const THistoryEntry&)>& each, std::string& error);
  // The same for the newest limit of them (all for 0), until each returns false.
  bool ForEach(std::size_t limit, const std::function<bool(const THistoryEntry&)>& each, std::string& error);
  std::int64_t Count(std::string& error);
  // Whether any attempt is recorded, without counting them.
  bool HasAttempts(bool& any, std::string& error);

  // Reads from BeginRead until EndRead (or the store's closing) see the store as it was at BeginRead, whatever
  // other programs write meanwhile (they are not held up).
  bool BeginRead(std::string& error);
  void EndRead();

  // The lines of the imported history.jsonl that could not be read, as the import found them.
  bool ImportSkipped(std::vector<THistorySkippedLine>& lines, std::string& error);
  bool ForEachSkipped(const std::function<void(const THistorySkippedLine&)>& each, std::string& error);

  // The query plan of the unfinished look-up (for the benchmark: it must use the device index).
  std::string UnfinishedPlan(bool withDeviceSerial);

 private:
  explicit THistoryStore(sqlite3* db) : m_Db(db) {}
  bool Prepare(const std::string& legacyPath, bool fresh, std::string& error, THistoryFault& fault);
  // Imports history.jsonl from where the last import ended; fresh: into a store being made.
  bool Import(const std::string& legacyPath, bool fresh, std::string& error, THistoryFault& fault);
  // The lines added to history.jsonl since the last import (an older version runs beside this one).
  bool CatchUp(const std::string& legacyPath, std::string& error, THistoryFault& fault);
  bool Writable(std::string& error) const;
  static std::unique_ptr<THistoryStore> Connect(const std::string& path, const std::string& legacy, bool fresh,
                                                std::string& error, THistoryFault& fault);
  static bool Create(const std::string& path, const std::string& legacy, std::string& error, THistoryFault& fault);
  friend bool RepairHistory(const std::string& path, THistoryRepair& report, std::string& error);

  sqlite3* m_Db;
  bool m_ReadOnly = false;
};

// What a person is told to do about a store that cannot be read ("" when its reason says it all).
std::string HistoryFaultAdvice(THistoryFault fault, const std::string& program);



// The history.jsonl earlier versions appended to, beside the store at storePath.
std::string LegacyHistoryPath(const std::string& storePath);

// Records one finished attempt (opens the store, adds the row, closes it).
bool AppendHistory(const THistoryEntry& entry, std::string& error, const std::string& path = HistoryPath());

// FindUnfinished for one device from the store at path. False (error set) when the store cannot be read; a
// store never written holds no unfinished device.
bool FindUnfinishedIn(const std::string& path, const std::string& deviceSerial, const std::string& usbSerial,
                      std::optional<THistoryEntry>& found, std::string& error);
// The history's word on one device from the store at path: Readable false with the reason when it cannot be
// read. A store never written holds no unfinished device.
THistoryWord HistoryWordIn(const std::string& path, const std::string& deviceSerial, const std::string& usbSerial);

// One attempt's record from its start: Start writes it as "started" right before the attempt's first change
// to the device, Finish replaces it with the outcome (or appends the outcome when Start could not write).
// A program that dies between the two leaves the "started" row, which makes the device unfinished.
class THistoryAttempt {
 public:
  explicit THistoryAttempt(std::string path = HistoryPath()) : m_Path(std::move(path)) {}
  bool Start(THistoryEntry entry, std::string& error);
  bool Finish(const THistoryEntry& entry, std::string& error);
  [[nodiscard]] bool Started() const { return m_Id.has_value(); }
  // Why Start could not write (None when it did).
  [[nodiscard]] THistoryFault Fault() const { return m_Fault; }

 private:
  std::string m_Path;
  THistoryFault m_Fault = THistoryFault::None;
  std::optional<int64_t> m_Id;
};

// The record of an attempt that has begun to change the device and has not ended: outcome "started".
THistoryEntry StartedEntry(THistoryEntry entry);

}  // namespace quentaris
