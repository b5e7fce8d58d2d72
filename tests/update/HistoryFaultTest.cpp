// A history that cannot be read or written: never a finished device, never a change without its record, and
// the repair that brings a damaged store back.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "History.h"
#include "HistoryStore.h"

namespace quentaris {
namespace {

THistoryEntry Attempt(const std::string& serial, bool ok) {
  THistoryEntry e;
  e.Time = "2026-12-01T08:00:00Z";
  e.FrontEnd = "cli";
  e.DeviceSerial = serial;
  e.UsbSerial = "QT" + serial;
  e.Description = "QUENTARIS TQ";
  e.Variant = "TQ";
  e.VersionBefore = "V2.80";
  e.CarriedVersion = "V2.81";
  e.Outcome = ok ? "success" : "failure";
  e.FailedStep = ok ? "none" : "probe-aux";
  e.MainTouched = !ok;
  e.Detail = std::string(200, 'x');  // rows of some size, so that the store spans many pages
  return e;
}

class HistoryFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = std::filesystem::path(::testing::TempDir()) /
            ("quentaris-history-fault-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_Dir);
    m_Path = (m_Dir / "quentaris" / "history.sqlite3").string();
  }
  void TearDown() override { std::filesystem::remove_all(m_Dir); }

  // Device 100001 finished long ago, 100002 was left unfinished, and many other attempts around them; every
  // connection is closed afterwards, so the file holds everything and no journal.
  void Fill(int others = 400) {
    std::vector<THistoryEntry> all;
    all.push_back(Attempt("100001", true));
    for (int i = 0; i < others; ++i) all.push_back(Attempt(std::to_string(200000 + i), i % 3 != 0));
    all.push_back(Attempt("100002", false));
    std::string error;
    auto store = THistoryStore::Open(m_Path, error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->AppendAll(all, error)) << error;
  }

  THistoryWord Word(const std::string& serial) const { return HistoryWordIn(m_Path, serial, "QT" + serial); }

  void Sql(const std::string& sql) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(m_Path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }

  std::filesystem::path m_Dir;
  std::string m_Path;
};

// Every way the store was seen to fail: the device whose last attempt succeeded is not called finished, a
// new attempt is not started (so the device is not touched), and the reason is one a person can act on.
TEST_F(HistoryFaultTest, AStoreThatCannotBeReadLeavesEveryDeviceUnknownAndTakesNoAttempt) {
  struct TCase {
    const char* Name;
    std::function<void(const std::string& path)> Damage;
    THistoryFault Fault;
  };
  const auto size = [](const std::string& p) { return std::filesystem::file_size(p); };
  const TCase cases[] = {
      {"not a database", [](const std::string& p) { std::ofstream(p, std::ios::trunc) << "just some text\n"; },
       THistoryFault::Damaged},
      {"cut to half", [&](const std::string& p) { std::filesystem::resize_file(p, size(p) / 2); },
       THistoryFault::Damaged},
      // Its last page lost: a query for this device may never need that page.
      {"last page cut", [&](const std::string& p) { std::filesystem::resize_file(p, size(p) - 4096); },
       THistoryFault::Damaged},
      {"cut to 50 bytes", [](const std::string& p) { std::filesystem::resize_file(p, 50); }, THistoryFault::Damaged},
      {"cut to 0 bytes", [](const std::string& p) { std::filesystem::resize_file(p, 0); }, THistoryFault::Damaged},
      {"pages overwritten",
       [&](const std::string& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(4096);
         const std::string garbage(size(p) - 4096, '\xA5');
         f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
       },
       THistoryFault::Damaged},
      {"symbolic link",
       [](const std::string& p) {
         std::filesystem::rename(p, p + ".elsewhere");
         std::filesystem::create_symlink(p + ".elsewhere", p);
       },
       THistoryFault::Damaged},
      {"newer schema", [this](const std::string&) { Sql("PRAGMA user_version=2; DROP TABLE store_rules;"); },
       THistoryFault::Newer},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(m_Dir);
    Fill();
    ASSERT_TRUE(Word("100001").Readable);  // sound before the damage
    c.Damage(m_Path);

    const THistoryWord word = Word("100001");
    EXPECT_FALSE(word.Readable);
    EXPECT_FALSE(word.Unfinished.has_value());
    EXPECT_EQ(word.Fault, c.Fault) << word.Unknown;
    EXPECT_NE(word.Unknown.find(m_Path), std::string::npos) << word.Unknown;

    THistoryAttempt attempt(m_Path);
    std::string error;
    EXPECT_FALSE(attempt.Start(Attempt("100001", false), error));
    EXPECT_FALSE(attempt.Started());
    EXPECT_EQ(attempt.Fault(), c.Fault) << error;
    EXPECT_NE(error.find(m_Path), std::string::npos) << error;
    // The advice names the repair for damage only: a newer version's store is not to be moved aside.
    EXPECT_EQ(HistoryFaultAdvice(attempt.Fault(), "quentaris-cli").find("history --repair") != std::string::npos,
              c.Fault == THistoryFault::Damaged);
  }
}

// A later version that declares its store readable by this one is read, and never written to.
TEST_F(HistoryFaultTest, ANewerStoreThatAllowsItIsReadButNotWritten) {
  Fill(10);
  Sql("PRAGMA user_version=7; UPDATE store_rules SET min_reader = 1;");
  const THistoryWord finished = Word("100001");
  EXPECT_TRUE(finished.Readable) << finished.Unknown;
  EXPECT_FALSE(finished.Unfinished.has_value());
  EXPECT_TRUE(Word("100002").Unfinished.has_value());

  THistoryAttempt attempt(m_Path);
  std::string error;
  EXPECT_FALSE(attempt.Start(Attempt("100001", false), error));
  EXPECT_EQ(attempt.Fault(), THistoryFault::Newer);
  EXPECT_NE(error.find("newer version"), std::string::npos) << error;
  // Nothing was added to it.
  auto store = THistoryStore::Open(m_Path, error, false);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ(store->Count(error), 12);
}

// Another program holds the write lock past the busy time: the attempt is not started.
TEST_F(HistoryFaultTest, AStoreHeldByAnotherProgramTakesNoAttempt) {
  Fill(10);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(m_Path.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  THistoryAttempt attempt(m_Path);
  std::string error;
  EXPECT_FALSE(attempt.Start(Attempt("100001", false), error));
  EXPECT_EQ(attempt.Fault(), THistoryFault::Busy) << error;
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_TRUE(attempt.Start(Attempt("100001", false), error)) << error;
}

// The repair moves the damaged file aside, keeps what is still readable, and from then on a device is known
// only by what was recorded after it (or known unfinished by what was kept).
TEST_F(HistoryFaultTest, RepairKeepsWhatCanBeReadAndLeavesTheRestUnknownUntilSettled) {
  Fill(2000);
  const auto fileSize = std::filesystem::file_size(m_Path);
  {
    // One stretch of pages in the middle of the table is overwritten.
    std::fstream f(m_Path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fileSize / 3));
    const std::string garbage(16384, '\x5A');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  THistoryRepair report;
  std::string error;
  ASSERT_TRUE(RepairHistory(m_Path, report, error)) << error;
  EXPECT_TRUE(std::filesystem::exists(report.SetAside));
  EXPECT_EQ(report.SetAside.find(':'), std::string::npos);
  EXPECT_GT(report.Kept, 1000);
  EXPECT_LT(report.Kept, 2002);
  EXPECT_TRUE(report.Incomplete);

  // The kept unfinished attempt still makes its device unfinished; a finished one is no longer proof.
  EXPECT_TRUE(Word("100002").Unfinished.has_value());
  const THistoryWord lost = Word("100001");
  EXPECT_FALSE(lost.Readable);
  EXPECT_EQ(lost.Fault, THistoryFault::None);
  EXPECT_NE(lost.Unknown.find("repaired"), std::string::npos) << lost.Unknown;
  // A device never seen is unknown too: its records may be among the lost ones.
  EXPECT_FALSE(Word("999999").Readable);

  // A success recorded after the repair settles the device; the store takes attempts again.
  THistoryAttempt attempt(m_Path);
  ASSERT_TRUE(attempt.Start(Attempt("100001", true), error)) << error;
  ASSERT_TRUE(attempt.Finish(Attempt("100001", true), error)) << error;
  const THistoryWord settled = Word("100001");
  EXPECT_TRUE(settled.Readable) << settled.Unknown;
  EXPECT_FALSE(settled.Unfinished.has_value());

  // A sound store is left alone.
  EXPECT_FALSE(RepairHistory(m_Path, report, error));
  EXPECT_NE(error.find("sound"), std::string::npos) << error;
}

// Stores that are not damaged are never moved aside by a repair.
TEST_F(HistoryFaultTest, RepairRefusesWhatIsNotDamaged) {
  THistoryRepair report;
  std::string error;
  EXPECT_FALSE(RepairHistory(m_Path, report, error));  // no store at all
  Fill(10);
  Sql("PRAGMA user_version=9; DROP TABLE store_rules;");
  EXPECT_FALSE(RepairHistory(m_Path, report, error));
  EXPECT_NE(error.find("not damaged"), std::string::npos) << error;
  EXPECT_TRUE(report.SetAside.empty());
}

// The old history file beside the store: whatever stands at its path, the store is made, at once.
TEST_F(HistoryFaultTest, AnOldHistoryFileThatCannotBeReadDoesNotStopTheStore) {
  const std::string legacy = LegacyHistoryPath(m_Path);
  struct TCase {
    const char* Name;
    std::function<void()> Make;
  };
  const TCase cases[] = {
      {"folder", [&] { std::filesystem::create_directories(legacy); }},
      {"symbolic link",
       [&] {
         std::ofstream(legacy + ".target") << HistoryLine(Attempt("100001", false)) << "\n";
         std::filesystem::create_symlink(legacy + ".target", legacy);
       }},
      // A FIFO nobody writes to would hold a plain open for ever.
      {"fifo", [&] { ASSERT_EQ(::mkfifo(legacy.c_str(), 0600), 0); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(m_Dir / "quentaris");
    c.Make();
    std::string error;
    ASSERT_TRUE(AppendHistory(Attempt("100003", true), error, m_Path)) << error;
    auto store = THistoryStore::Open(m_Path, error, false);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->Count(error), 1);  // the old file's line was not read through the link
    std::vector<THistorySkippedLine> skipped;
    ASSERT_TRUE(store->ImportSkipped(skipped, error)) << error;
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].Line, 0);
  }
}

}  // namespace
}  // namespace quentaris
