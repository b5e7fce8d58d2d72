// The import of history.jsonl: lines added after it by an earlier version, lines being written, a file
// replaced, a program killed in the middle, stores made before imports were marked, and the values a line may
// carry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "History.h"
#include "HistoryStore.h"

namespace quentaris {
namespace {

THistoryEntry Attempt(int serial, bool ok = true) {
  THistoryEntry e;
  e.Time = "2026-12-01T08:00:00Z";
  e.FrontEnd = "cli";
  e.DeviceSerial = std::to_string(serial);
  e.UsbSerial = "QT" + e.DeviceSerial;
  e.Description = "QUENTARIS TQ";
  e.Variant = "TQ";
  e.VersionBefore = "V2.80";
  e.CarriedVersion = "V2.81";
  e.Outcome = ok ? "success" : "failure";
  e.FailedStep = ok ? "none" : "verify-aux";
  e.MainTouched = true;
  return e;
}

std::string Line(int serial, bool ok = true) { return HistoryLine(Attempt(serial, ok)) + "\n"; }

class HistoryImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = std::filesystem::path(::testing::TempDir()) /
            ("quentaris-history-import-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(m_Dir / "quentaris");
    m_Path = (m_Dir / "quentaris" / "history.sqlite3").string();
    m_Legacy = LegacyHistoryPath(m_Path);
  }
  void TearDown() override { std::filesystem::remove_all(m_Dir); }

  // As an earlier version writes it: appended to.
  void Add(const std::string& text) const {
    std::ofstream(m_Legacy, std::ios::app | std::ios::binary) << text;
  }
  void Replace(const std::string& text) const {
    std::ofstream(m_Legacy, std::ios::trunc | std::ios::binary) << text;
  }

  // The device serial numbers of the store's attempts in their order, as a program that opens it finds them.
  std::vector<std::string> Serials() const {
    std::string error;
    auto store = THistoryStore::Open(m_Path, error, false);
    std::vector<std::string> serials;
    EXPECT_TRUE(store) << error;
    if (store) {
      EXPECT_TRUE(store->ForEach([&](const THistoryEntry& e) { serials.push_back(e.DeviceSerial); }, error))
          << error;
    }
    return serials;
  }

  std::vector<THistorySkippedLine> Skipped() const {
    std::string error;
    auto store = THistoryStore::Open(m_Path, error, false);
    std::vector<THistorySkippedLine> lines;
    EXPECT_TRUE(store) << error;
    if (store) {
      EXPECT_TRUE(store->ImportSkipped(lines, error)) << error;
    }
    return lines;
  }

  std::vector<int> SkippedLines() const {
    std::vector<int> numbers;
    for (const auto& s : Skipped()) numbers.push_back(s.Line);
    return numbers;
  }

  // Read past the store's own open, which would import what is new.
  std::int64_t RawCount() const {
    sqlite3* db = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2(m_Path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM attempts", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        count = sqlite3_column_int64(st, 0);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return count;
  }

  void Sql(const std::string& sql) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(m_Path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }

  static std::vector<std::string> Numbers(std::initializer_list<int> serials) {
    std::vector<std::string> out;
    for (const int s : serials) out.push_back(std::to_string(s));
    return out;
  }

  std::filesystem::path m_Dir;
  std::string m_Path;
  std::string m_Legacy;
};

// An earlier version running beside this one goes on appending to history.jsonl: each later open takes the
// lines it added, once, after what the store holds, with the numbers of the lines it skipped.
TEST_F(HistoryImportTest, LinesAddedLaterAreImportedOnceAtTheNextOpen) {
  Add(Line(1) + "not json\n" + Line(2));
  EXPECT_EQ(Serials(), Numbers({1, 2}));
  std::string error;
  ASSERT_TRUE(AppendHistory(Attempt(3), error, m_Path)) << error;
  Add(Line(4) + "\n" + "{\"time\": 3}\n" + Line(5));  // lines 4 to 7
  EXPECT_EQ(Serials(), Numbers({1, 2, 3, 4, 5}));
  EXPECT_EQ(Serials(), Numbers({1, 2, 3, 4, 5}));  // opened again: nothing twice
  EXPECT_EQ(SkippedLines(), (std::vector<int>{2, 6}));
  // A writer's open takes them as well, before its own attempt.
  Add(Line(6));
  ASSERT_TRUE(AppendHistory(Attempt(7), error, m_Path)) << error;
  EXPECT_EQ(Serials(), Numbers({1, 2, 3, 4, 5, 6, 7}));
}

// The device's word comes from lines added after the import too: an earlier version's failed attempt makes
// the device unfinished for this one.
TEST_F(HistoryImportTest, AnAddedFailureMakesTheDeviceUnfinished) {
  Add(Line(1));
  EXPECT_FALSE(HistoryWordIn(m_Path, "1", "QT1").Unfinished.has_value());
  Add(Line(1, false));
  const THistoryWord word = HistoryWordIn(m_Path, "1", "QT1");
  EXPECT_TRUE(word.Readable) << word.Unknown;
  EXPECT_TRUE(word.Unfinished.has_value());
}

// A line that is still being written is taken once it is whole; a whole record without its line break is
// taken at once, and the line break that follows it later makes no line of its own.
TEST_F(HistoryImportTest, ALineBeingWrittenIsImportedOnceWhole) {
  Add(Line(1));
  EXPECT_EQ(Serials(), Numbers({1}));
  const std::string six = HistoryLine(Attempt(6));
  Add(six.substr(0, 20));
  EXPECT_EQ(Serials(), Numbers({1}));
  EXPECT_TRUE(Skipped().empty());
  Add(six.substr(20));
  EXPECT_EQ(Serials(), Numbers({1, 6}));
  Add("\n" + Line(7) + "not json\n");
  EXPECT_EQ(Serials(), Numbers({1, 6, 7}));
  EXPECT_EQ(SkippedLines(), (std::vector<int>{4}));
}

// A file replaced or rewritten cannot be told apart from what was imported: none of it is imported again
// (that would count attempts twice), the import says so, and lines added to it afterwards are imported.
TEST_F(HistoryImportTest, AFileRewrittenIsNotImportedAgain) {
  struct TCase {
    const char* Name;
    std::string Text;
  };
  const TCase cases[] = {
      {"longer, other lines", Line(3) + Line(4) + Line(5)},
      {"shorter", Line(3)},
      {"emptied", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(m_Dir / "quentaris");
    std::filesystem::create_directories(m_Dir / "quentaris");
    Add(Line(1) + Line(2));
    EXPECT_EQ(Serials(), Numbers({1, 2}));
    Replace(c.Text);
    EXPECT_EQ(Serials(), Numbers({1, 2}));
    const auto skipped = Skipped();
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].Line, 0);
    EXPECT_NE(skipped[0].Why.find("changed since it was imported"), std::string::npos) << skipped[0].Why;
    Add(Line(8));
    EXPECT_EQ(Serials(), Numbers({1, 2, 8}));
  }
  // The same bytes under a new file (a copy put back) are the same history.
  std::filesystem::remove_all(m_Dir / "quentaris");
  std::filesystem::create_directories(m_Dir / "quentaris");
  Add(Line(1) + Line(2));
  EXPECT_EQ(Serials(), Numbers({1, 2}));
  std::filesystem::copy_file(m_Legacy, m_Legacy + ".copy");
  std::filesystem::rename(m_Legacy + ".copy", m_Legacy);
  Add(Line(3));
  EXPECT_EQ(Serials(), Numbers({1, 2, 3}));
  EXPECT_TRUE(Skipped().empty());
}

// An import is a step of lines at a time, each with its mark: a program killed in the middle leaves every
// line imported once, and programs that open the store at the same moment go on from the mark without
// doubles.
TEST_F(HistoryImportTest, AnImportKilledInTheMiddleIsFinishedByTheNextOpensWithoutDoubles) {
#if defined(__SANITIZE_THREAD__)
  // Forked programs and SQLite's file locks are nothing ThreadSanitizer looks at, and under it one step of the
  // import outlasts the busy time the other programs wait: the plain and AddressSanitizer builds run it.
  GTEST_SKIP() << "an import step outlasts the busy time under ThreadSanitizer";
#endif
  Add(Line(1));
  EXPECT_EQ(Serials(), Numbers({1}));
  constexpr int kAdded = 35000;
  {
    std::string text;
    for (int i = 0; i < kAdded; ++i) text += Line(100000 + i);
    Add(text);
  }
  const pid_t importer = fork();
  ASSERT_GE(importer, 0);
  if (importer == 0) {
    std::string error;
    _exit(THistoryStore::Open(m_Path, error, false) ? 0 : 1);
  }
  // Killed once a step is in (or after the end, should it be that quick).
  while (RawCount() <= 1) {
    int status = 0;
    if (waitpid(importer, &status, WNOHANG) == importer) break;
    usleep(1000);
  }
  kill(importer, SIGKILL);
  waitpid(importer, nullptr, 0);
  std::vector<pid_t> openers;
  for (int i = 0; i < 3; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string error;
      if (THistoryStore::Open(m_Path, error, false)) _exit(0);
      std::fprintf(stderr, "%s\n", error.c_str());
      _exit(1);
    }
    openers.push_back(pid);
  }
  for (const pid_t pid : openers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::vector<std::string> serials = Serials();
  ASSERT_EQ(serials.size(), static_cast<std::size_t>(kAdded + 1));
  EXPECT_EQ(std::set<std::string>(serials.begin(), serials.end()).size(), serials.size());
  EXPECT_EQ(serials.back(), std::to_string(100000 + kAdded - 1));
  EXPECT_TRUE(Skipped().empty());
}

// A store made before imports were marked holds the whole file as it was then, as its first attempts: only
// the lines after those are imported.
TEST_F(HistoryImportTest, AStoreWithoutTheMarkImportsOnlyTheLinesItLacks) {
  Add(Line(1) + "not json\n" + Line(2) + "\n");
  std::string error;
  ASSERT_TRUE(AppendHistory(Attempt(3), error, m_Path)) << error;
  Sql("DROP TABLE jsonl_import");
  Add(Line(4) + "still not json\n");
  EXPECT_EQ(Serials(), Numbers({1, 2, 3, 4}));
  EXPECT_EQ(SkippedLines(), (std::vector<int>{2, 6}));
  Add(Line(5));
  EXPECT_EQ(Serials(), Numbers({1, 2, 3, 4, 5}));
  // One that could not read the file when it was made holds none of it.
  std::filesystem::remove_all(m_Dir / "quentaris");
  std::filesystem::create_directories(m_Legacy);  // a folder where the file belongs
  ASSERT_TRUE(AppendHistory(Attempt(3), error, m_Path)) << error;
  Sql("DROP TABLE jsonl_import");
  std::filesystem::remove(m_Legacy);
  Add(Line(1));
  EXPECT_EQ(Serials(), Numbers({3, 1}));
}

// Whatever stood at the path when the store was made, a regular file there later is read as a whole, and the
// note that it was not read goes.
TEST_F(HistoryImportTest, AFileThatCouldNotBeReadAtFirstIsImportedOnceItCan) {
  ASSERT_EQ(::mkfifo(m_Legacy.c_str(), 0600), 0);
  std::string error;
  ASSERT_TRUE(AppendHistory(Attempt(3), error, m_Path)) << error;
  EXPECT_EQ(SkippedLines(), (std::vector<int>{0}));
  std::filesystem::remove(m_Legacy);
  Add(Line(1) + "not json\n");
  EXPECT_EQ(Serials(), Numbers({3, 1}));
  EXPECT_EQ(SkippedLines(), (std::vector<int>{2}));
}

// A line longer than any record is passed over without being held, and the lines after it are read.
TEST_F(HistoryImportTest, ALineLongerThanAnyRecordIsSkipped) {
  Add(Line(1) + std::string(std::size_t{3} << 20, 'x') + "\n" + Line(2));
  EXPECT_EQ(Serials(), Numbers({1, 2}));
  const auto skipped = Skipped();
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].Line, 2);
  EXPECT_EQ(skipped[0].Why, "longer than any record");
}

// After a repair, what history.jsonl held counts as imported (taken again, old lines would settle devices the
// repair left unknown); lines added later are imported and settle their devices.
TEST_F(HistoryImportTest, ARepairTakesTheFileAsImportedUpToItsEnd) {
  Add(Line(1) + Line(2, false));
  std::vector<THistoryEntry> many;
  for (int i = 0; i < 2000; ++i) {
    THistoryEntry e = Attempt(200000 + i);
    e.Detail = std::string(200, 'x');
    many.push_back(e);
  }
  {
    std::string error;
    auto store = THistoryStore::Open(m_Path, error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->AppendAll(many, error)) << error;
  }
  Add(Line(3));  // never imported before the damage
  {
    std::fstream f(m_Path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(m_Path) / 2));
    const std::string garbage(16384, '\x5A');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  THistoryRepair report;
  std::string error;
  ASSERT_TRUE(RepairHistory(m_Path, report, error)) << error;
  EXPECT_EQ(RawCount(), report.Kept);
  EXPECT_EQ(static_cast<std::int64_t>(Serials().size()), report.Kept);
  EXPECT_FALSE(HistoryWordIn(m_Path, "3", "QT3").Readable);
  Add(Line(3));
  EXPECT_EQ(static_cast<std::int64_t>(Serials().size()), report.Kept + 1);
  const THistoryWord settled = HistoryWordIn(m_Path, "3", "QT3");
  EXPECT_TRUE(settled.Readable) << settled.Unknown;
  EXPECT_FALSE(settled.Unfinished.has_value());
}

// A result code beyond int is held at the end of the range, never wrapped around: wrapped, 4294967297 would
// read as 1, a code that says the main controller was not reached.
TEST(HistoryLineTest, ResultCodesBeyondIntAreHeldAtTheEndsOfItsRange) {
  struct TCase {
    const char* Code;
    int Read;
  };
  const TCase cases[] = {
      {"1", 1},
      {"-2", -2},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"2147483648", INT_MAX},
      {"4294967297", INT_MAX},
      {"4294967298", INT_MAX},
      {"18446744073709551615", INT_MAX},
      {"-4294967295", INT_MIN},
      {"-9223372036854775808", INT_MIN},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Code);
    const std::string line = std::string(R"({"time":"2026-01-01T00:00:00Z","outcome":"failure",)") +
                             R"("failed_step":"program-main","result_code":)" + c.Code + "}";
    THistoryEntry e;
    std::string error;
    ASSERT_TRUE(ParseHistoryLine(line, e, error)) << error;
    EXPECT_EQ(e.ResultCode, c.Read);
    // Only codes 1 and 2 say the main controller was not reached.
    EXPECT_EQ(e.MainTouched, c.Read != 1 && c.Read != 2);
  }
}

}  // namespace
}  // namespace quentaris
