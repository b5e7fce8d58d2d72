// The update history: where it lives, its lines, the store under kills and several writers, the old file's import.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "History.h"
#include "HistoryStore.h"

namespace quentaris {
namespace {

THistoryEntry Entry(const std::string& serial, bool ok) {
  TUpdateRequest req;
  TDeviceData d;
  d.SNS = serial;
  d.SN = "QT" + serial;
  d.Name = "QUENTARIS TQ";
  d.Sw = "V02.80";
  d.IsMobile = true;
  req.Chosen = d;
  req.Selected = d;
  TUpdateOutcome out;
  out.Ok = ok;
  out.Identified = d;
  if (!ok) {
    out.FailedStep = TUpdateStep::VerifyAux;
    out.Code = 11;
  } else {
    out.BackAfterAux = true;
    out.SwAfter = "V02.81";
  }
  return MakeHistoryEntry("cli", req, out, u"V2.81", THistoryClock{});
}

TEST(HistoryTest, PathFollowsXdgStateHome) {
  setenv("XDG_STATE_HOME", "/x/state", 1);
  EXPECT_EQ(HistoryPath(), "/x/state/quentaris/history.sqlite3");
  EXPECT_EQ(HistoryPath(true), "/x/state/quentaris/simulated/history.sqlite3");
  EXPECT_EQ(SimulatedStateFolder(), "/x/state/quentaris/simulated");
  EXPECT_EQ(LegacyHistoryPath(HistoryPath()), "/x/state/quentaris/history.jsonl");
  setenv("XDG_STATE_HOME", "relative/state", 1);  // relative values do not count
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(HistoryPath(), "/home/u/.local/state/quentaris/history.sqlite3");
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(HistoryPath(), "/home/u/.local/state/quentaris/history.sqlite3");
  EXPECT_EQ(HistoryPath(true), "/home/u/.local/state/quentaris/simulated/history.sqlite3");
}

TEST(HistoryTest, StoreKeepsEveryFieldAndImportsTheOldFileOnce) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "quentaris-history-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "quentaris");
  const std::string path = (dir / "quentaris" / "history.sqlite3").string();
  const std::string legacy = LegacyHistoryPath(path);
  const std::string firstLine = HistoryLine(Entry("100001", true));
  const std::string oldText = firstLine + "\n" +
                              "{\"time\": \"2026-01-01T00:00:00Z\", truncated\n" +
                              HistoryLine(Entry("100002", false)) + "\n";
  std::ofstream(legacy) << oldText;
  std::string error;
  ASSERT_TRUE(AppendHistory(Entry("100003", true), error, path)) << error;
  ASSERT_TRUE(AppendHistory(Entry("100004", false), error, path)) << error;

  struct stat st {};
  ASSERT_EQ(stat((dir / "quentaris").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The old file is left as it was.
  std::stringstream kept;
  kept << std::ifstream(legacy).rdbuf();
  EXPECT_EQ(kept.str(), oldText);

  auto store = THistoryStore::Open(path, error, false);
  ASSERT_TRUE(store) << error;
  std::vector<THistoryEntry> entries;
  ASSERT_TRUE(store->Read(entries, error)) << error;
  ASSERT_EQ(entries.size(), 4u);  // imported once: the second open found it done
  std::vector<THistorySkippedLine> skipped;
  ASSERT_TRUE(store->ImportSkipped(skipped, error));
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].Line, 2);
  const char* const serials[] = {"100001", "100002", "100003", "100004"};
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].DeviceSerial, serials[i]);
  // Every field comes back as it went in: the exported line is the line the old file held.
  EXPECT_EQ(HistoryLine(entries[0]), firstLine);
  EXPECT_EQ(entries[0].VersionAfter, "V2.81");
  EXPECT_EQ(entries[3].Outcome, "failure");
  EXPECT_EQ(entries[3].FailedStep, "verify-aux");
  EXPECT_EQ(entries[3].ResultCode, 11);
  EXPECT_NE(HistoryLine(entries[3]).find("\"version_after\":null"), std::string::npos);
  // The newest ones, in order.
  ASSERT_TRUE(store->Read(entries, error, 2)) << error;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].DeviceSerial, "100003");
  EXPECT_EQ(entries[1].DeviceSerial, "100004");
  std::filesystem::remove_all(dir);
}

TEST(HistoryTest, ANewStoreIsMadeOnlyWhenWrittenOrWhenThereIsAnOldFile) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "quentaris-history-none";
  std::filesystem::remove_all(dir);
  const std::string path = (dir / "quentaris" / "history.sqlite3").string();
  std::string error;
  std::optional<THistoryEntry> found;
  EXPECT_TRUE(FindUnfinishedIn(path, "100001", "QT100001", found, error)) << error;
  EXPECT_FALSE(found.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "quentaris"));
  EXPECT_FALSE(THistoryStore::Open(path, error, false));
  EXPECT_EQ(error, "");
  std::filesystem::remove_all(dir);
}

TEST(HistoryTest, RefusesSymbolicLinksInPlaceOfTheStoreOrItsFolder) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "quentaris-history-link";
  struct Case {
    const char* What;
    bool LinkFolder;
  };
  for (const Case c : {Case{"the file", false}, Case{"the folder", true}}) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "elsewhere");
    if (c.LinkFolder) {
      std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "quentaris");
    } else {
      std::filesystem::create_directories(dir / "quentaris");
      std::filesystem::create_symlink(dir / "elsewhere" / "store", dir / "quentaris" / "history.sqlite3");
    }
    std::string error;
    EXPECT_FALSE(AppendHistory(Entry("100001", true), error, (dir / "quentaris" / "history.sqlite3").string()))
        << c.What;
    EXPECT_FALSE(error.empty()) << c.What;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere")) << c.What;
  }
  std::filesystem::remove_all(dir);
}

// One attempt on a device: the step it stopped at and whether it reached the main controller.
THistoryEntry Attempt(const std::string& serial, const std::string& usb, TUpdateStep step, bool touched) {
  TUpdateRequest req;
  TDeviceData d;
  d.SNS = serial;
  d.SN = usb;
  d.Name = "QUENTARIS TQ";
  d.Sw = "V02.81";
  req.Chosen = d;
  req.Selected = d;
  TUpdateOutcome out;
  out.Ok = step == TUpdateStep::None;
  out.FailedStep = step;
  out.Identified = d;
  out.MainTouched = touched;
  return MakeHistoryEntry("cli", req, out, u"V2.81", THistoryClock{});
}

// A check of device 100001 as it reads back from its line: both controllers match, or the auxiliary differs;
// the device reports version sw.
THistoryEntry Check(bool matches, const char* sw = "V02.81") {
  TUpdateRequest req;
  TDeviceData d;
  d.SNS = "100001";
  d.SN = "QT000001";
  d.Name = "QUENTARIS TQ";
  d.Sw = sw;
  req.Chosen = d;
  req.Selected = d;
  TReadOutcome check;
  check.Steps.Ok = matches;
  check.Steps.Identified = d;
  check.Steps.FailedStep = matches ? TUpdateStep::None : TUpdateStep::VerifyAux;
  check.Steps.Code = matches ? 0 : 11;
  check.Main.Result = TReadResult::Matches;
  check.Aux.Result = matches ? TReadResult::Matches : TReadResult::Differs;
  THistoryEntry e;
  std::string error;
  EXPECT_TRUE(ParseHistoryLine(HistoryLine(MakeVerifyHistoryEntry("cli", req, check, u"V2.81", THistoryClock{})),
                               e, error));
  return e;
}

TEST(HistoryTest, UnfinishedIsTheLastTouchingAttemptWithoutASuccessSince) {
  const auto aux = [](const std::string& serial = "100001", const std::string& usb = "QT000001") {
    return Attempt(serial, usb, TUpdateStep::VerifyAux, true);
  };
  const auto stopAfterMain = Attempt("100001", "QT000001", TUpdateStep::Interrupted, true);
  const auto stopBefore = Attempt("100001", "QT000001", TUpdateStep::Interrupted, false);
  const auto battery = Attempt("100001", "QT000001", TUpdateStep::LowBattery, false);
  const auto success = Attempt("100001", "QT000001", TUpdateStep::None, true);
  const auto started = StartedEntry(Attempt("100001", "QT000001", TUpdateStep::None, true));
  struct Case {
    const char* What;
    std::vector<THistoryEntry> Entries;
    std::string DeviceSerial;
    const char* Step;  // nullptr: not unfinished
  };
  const Case cases[] = {
      {"failed at the auxiliary controller", {aux()}, "100001", "verify-aux"},
      {"stopped at the second safe point", {success, stopAfterMain}, "100001", "interrupted"},
      {"finished later", {aux(), success}, "100001", nullptr},
      {"a later attempt that stopped before the main controller changes nothing", {aux(), battery, stopBefore},
       "100001", "verify-aux"},
      {"only attempts that touched nothing", {battery, stopBefore}, "100001", nullptr},
      {"another device", {aux("100002", "QT000002")}, "100001", nullptr},
      // The adapter is inside the device: its USB serial number outlives a serial number that changed with the
      // firmware, and an attempt left unfinished under it counts until one settles it.
      {"same adapter, another serial number", {aux("100002", "QT000001")}, "100001", "verify-aux"},
      {"same adapter, settled since under the new serial number",
       {aux("100002", "QT000001"), Attempt("100001", "QT000001", TUpdateStep::None, true)}, "100001", nullptr},
      // Two devices that share a USB serial number (cloned adapters): the other one's success settles nothing here.
      {"shared adapter, only the other device finished",
       {aux(), Attempt("100002", "QT000001", TUpdateStep::None, true)}, "100001", "verify-aux"},
      {"a device that does not answer goes by its adapter", {aux("100002", "QT000001")}, "", "verify-aux"},
      {"no history", {}, "100001", nullptr},
      // A check changes no firmware; one that found both controllers holding the carried firmware shows
      // the device finished.
      {"a check that differs changes nothing", {aux(), Check(false)}, "100001", "verify-aux"},
      {"a check that matches finishes it", {aux(), Check(true)}, "100001", nullptr},
      {"a check of an older version that differs touches nothing", {Check(false, "V02.80")}, "100001", nullptr},
      // The device claims the carried version and is not what it carries: an update cut off left it so.
      {"a check that differs under the carried version makes it unfinished", {success, Check(false)}, "100001",
       "verify-aux"},
      // An attempt begun and never ended: the program was killed or the power went.
      {"begun and never ended", {success, started}, "100001", "none"},
      {"begun, never ended, updated since", {started, success}, "100001", nullptr},
      {"begun on another device", {StartedEntry(aux("100002", "QT000002"))}, "100001", nullptr},
  };
  const auto dir = std::filesystem::path(::testing::TempDir()) / "quentaris-history-unfinished";
  int round = 0;
  for (const Case& c : cases) {
    const auto found = FindUnfinished(c.Entries, c.DeviceSerial, "QT000001");
    // The store answers from its index what the rule says over all records.
    std::filesystem::remove_all(dir);
    const std::string path = (dir / ("h" + std::to_string(++round) + ".sqlite3")).string();
    std::string error;
    auto store = THistoryStore::Open(path, error);
    ASSERT_TRUE(store) << error;
    for (const auto& e : c.Entries) ASSERT_TRUE(store->Append(e, error)) << error;
    std::optional<THistoryEntry> stored;
    ASSERT_TRUE(store->FindUnfinished(c.DeviceSerial, "QT000001", stored, error)) << error;
    if (c.Step == nullptr) {
      EXPECT_FALSE(found.has_value()) << c.What;
      EXPECT_FALSE(stored.has_value()) << c.What;
    } else {
      ASSERT_TRUE(found.has_value()) << c.What;
      ASSERT_TRUE(stored.has_value()) << c.What;
      EXPECT_EQ(found->FailedStep, c.Step) << c.What;
      EXPECT_EQ(HistoryLine(*stored), HistoryLine(*found)) << c.What;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(HistoryTest, RecordsWithoutMainTouchedGetItFromTheirStep) {
  struct Case {
    const char* Step;
    const char* Outcome;
    int Code;
    bool Touched;
  };
  const Case cases[] = {
      {"none", "success", 0, true},          {"identify", "failure", 0, false},
      {"battery", "failure", 0, false},      {"program-main", "failure", 2, false},
      {"program-main", "failure", 7, true},  {"verify-main", "failure", 11, true},
      {"wait-restart", "failure", 0, true},  {"program-aux", "failure", 5, true},
      {"interrupted", "failure", 0, true},   {"load-main-image", "failure", 0, false},
  };
  for (const Case& c : cases) {
    const std::string line = std::string(R"({"time":"2026-01-01T00:00:00Z","outcome":")") + c.Outcome +
                             R"(","failed_step":")" + c.Step + R"(","result_code":)" + std::to_string(c.Code) + "}";
    THistoryEntry e;
    std::string error;
    ASSERT_TRUE(ParseHistoryLine(line, e, error)) << error;
    EXPECT_EQ(e.MainTouched, c.Touched) << c.Step << " " << c.Code;
  }
  // Written and read back, the field is kept as it was.
  THistoryEntry e;
  std::string error;
  ASSERT_TRUE(ParseHistoryLine(HistoryLine(Attempt("1", "QT1", TUpdateStep::Interrupted, false)), e, error));
  EXPECT_FALSE(e.MainTouched);
}

class HistoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = std::filesystem::path(::testing::TempDir()) /
            ("quentaris-history-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_Dir);
    m_Path = (m_Dir / "quentaris" / "history.sqlite3").string();
  }
  void TearDown() override { std::filesystem::remove_all(m_Dir); }

  std::vector<THistoryEntry> ReadAll() const {
    std::string error;
    auto store = THistoryStore::Open(m_Path, error, false);
    std::vector<THistoryEntry> entries;
    EXPECT_TRUE(store) << error;
    if (store) {
      EXPECT_TRUE(store->Read(entries, error)) << error;
    }
    return entries;
  }

  // A writer process: appends count records of device serial base+i, telling the parent over fd after each
  // commit; it starts with an open of its own, as a front end does.
  static void Writer(const std::string& path, int base, int count, int fd) {
    for (int i = 0; i < count; ++i) {
      std::string error;
      if (!AppendHistory(Entry(std::to_string(base + i), i % 2 == 0), error, path)) _exit(2);
      const char done = 1;
      if (::write(fd, &done, 1) != 1) _exit(3);
    }
    _exit(0);
  }

  std::filesystem::path m_Dir;
  std::string m_Path;
};

// Several programs write at once (the window, command lines, a station); one of them is killed with SIGKILL
// in the middle of its writes. The store stays readable and holds every record a writer saw committed.
TEST_F(HistoryStoreTest, SeveralWritersAndAKillAtAnyMomentLoseNothingCommitted) {
  std::string error;
  ASSERT_TRUE(AppendHistory(Entry("1", true), error, m_Path)) << error;
  constexpr int kWriters = 4;
  constexpr int kEach = 40;
  struct Child {
    pid_t Pid;
    int Fd;
    int Committed = 0;
  };
  std::vector<Child> children;
  for (int w = 0; w < kWriters; ++w) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      Writer(m_Path, 1000 * (w + 1), kEach, fds[1]);
    }
    ::close(fds[1]);
    children.push_back({pid, fds[0]});
  }
  // The last writer is killed after some of its commits, wherever it is then.
  Child& victim = children.back();
  char c = 0;
  while (victim.Committed < kEach / 3 && ::read(victim.Fd, &c, 1) == 1) ++victim.Committed;
  ASSERT_EQ(::kill(victim.Pid, SIGKILL), 0);
  for (Child& child : children) {
    while (::read(child.Fd, &c, 1) == 1) ++child.Committed;
    ::close(child.Fd);
    int status = 0;
    ASSERT_EQ(waitpid(child.Pid, &status, 0), child.Pid);
    if (&child == &victim) {
      EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "2: a write failed, 3: the pipe";
      EXPECT_EQ(child.Committed, kEach);
    }
  }
  const auto entries = ReadAll();
  std::map<int, int> byWriter;
  for (const auto& e : entries) byWriter[std::stoi(e.DeviceSerial) / 1000]++;
  EXPECT_EQ(byWriter[0], 1);
  for (int w = 0; w < kWriters; ++w) {
    const int committed = children[static_cast<std::size_t>(w)].Committed;
    // The killed writer may have committed one more than it could tell.
    EXPECT_GE(byWriter[w + 1], committed) << w;
    EXPECT_LE(byWriter[w + 1], committed + 1) << w;
  }
  // Each writer's records are in its own order.
  int last = 0;
  for (const auto& e : entries) {
    const int serial = std::stoi(e.DeviceSerial);
    if (serial / 1000 == kWriters) {
      EXPECT_GT(serial, last);
      last = serial;
    }
  }
  // And it is a store that takes more.
  ASSERT_TRUE(AppendHistory(Entry("2", true), error, m_Path)) << error;
  EXPECT_EQ(ReadAll().size(), entries.size() + 1);
}

// A started record is on the disk when Start returns: a program killed right then leaves the device unfinished.
TEST_F(HistoryStoreTest, AStartedAttemptSurvivesItsProgram) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    THistoryAttempt attempt(m_Path);
    std::string error;
    if (!attempt.Start(Entry("100001", false), error)) _exit(2);
    ::kill(getpid(), SIGKILL);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  std::string error;
  std::optional<THistoryEntry> found;
  ASSERT_TRUE(FindUnfinishedIn(m_Path, "100001", "QT100001", found, error)) << error;
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Outcome, "started");
  EXPECT_TRUE(found->MainTouched);
  // An attempt that ends replaces its started record: one row per attempt.
  THistoryAttempt again(m_Path);
  ASSERT_TRUE(again.Start(Entry("100001", true), error)) << error;
  ASSERT_TRUE(again.Finish(Entry("100001", true), error)) << error;
  ASSERT_TRUE(FindUnfinishedIn(m_Path, "100001", "QT100001", found, error)) << error;
  EXPECT_FALSE(found.has_value());
  const auto entries = ReadAll();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Outcome, "started");
  EXPECT_EQ(entries[1].Outcome, "success");
}

// A file-size limit (ulimit -f) or a full disk: the write fails with an error, the program goes on, and the
// store keeps what it had.
TEST_F(HistoryStoreTest, AWriteRefusedForItsSizeFailsAndKeepsTheStore) {
  std::string error;
  ASSERT_TRUE(AppendHistory(Entry("100001", true), error, m_Path)) << error;
  std::error_code ec;
  std::uintmax_t used = 0;
  for (const auto& f : std::filesystem::directory_iterator(m_Dir / "quentaris")) used = std::max(used, f.file_size(ec));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(used);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    std::string childError;
    bool ok = true;
    // Enough records that the log must grow past the limit.
    for (int i = 0; i < 200 && ok; ++i) ok = AppendHistory(Entry(std::to_string(200000 + i), true), childError, m_Path);
    _exit(ok ? 1 : (childError.empty() ? 2 : 0));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "1: every append claimed success, 2: a failure without words, 3: no limit";
  const auto entries = ReadAll();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().DeviceSerial, "100001");
  ASSERT_TRUE(AppendHistory(Entry("100003", true), error, m_Path)) << error;
  EXPECT_EQ(ReadAll().back().DeviceSerial, "100003");
}

TEST(HistoryTest, LinesWithoutAKindAreUpdatesAndVerifyRecordsKeepTheirResults) {
  // A verify run whose auxiliary controller differs, as the read-back sequence reports it.
  TUpdateRequest req;
  TDeviceData d;
  d.SNS = "100001";
  d.SN = "QT100001";
  d.Name = "QUENTARIS TQ";
  d.Sw = "V02.81";
  d.IsMobile = true;
  req.Chosen = d;
  req.Selected = d;
  TReadOutcome check;
  check.Steps.Identified = d;
  check.Steps.FailedStep = TUpdateStep::VerifyAux;
  check.Steps.Code = 11;
  check.Steps.BackAfterAux = true;
  check.Steps.SwAfter = "V02.81";
  check.Main.Result = TReadResult::Matches;
  check.Main.Sha256 = std::string(64, 'a');
  check.Aux.Result = TReadResult::Differs;
  check.Aux.FirstDifference = 0x100;
  check.Aux.Differences = 2;
  check.Aux.Sha256 = std::string(64, 'b');
  const std::string verifyLine = HistoryLine(MakeVerifyHistoryEntry("cli", req, check, u"V2.81", THistoryClock{}));

  struct Case {
    const char* What;
    std::string Line;
    const char* Kind;
    const char* Outcome;
    const char* AuxResult;
    const char* Detail;
  };
  const Case cases[] = {
      {"written before there were kinds",
       R"({"time":"2026-01-01T00:00:00Z","front_end":"window","device_serial":"100001","outcome":"success",)"
       R"("failed_step":"none","result_code":0,"detail":"updated","duration_s":61.5})",
       "update", "success", "", "updated"},
      {"an update written now", HistoryLine(Entry("100002", true)), "update", "success", "", "updated"},
      {"a verify", verifyLine, "verify", "failure", "differs",
       "main controller matches; auxiliary controller differs at 0x00100 (2 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    THistoryEntry e;
    std::string error;
    ASSERT_TRUE(ParseHistoryLine(c.Line, e, error)) << error;
    EXPECT_EQ(e.Kind, c.Kind);
    EXPECT_EQ(e.Outcome, c.Outcome);
    EXPECT_EQ(e.AuxResult, c.AuxResult);
    EXPECT_EQ(e.Detail, c.Detail);
    // What was read writes back as a line that reads the same.
    THistoryEntry again;
    ASSERT_TRUE(ParseHistoryLine(HistoryLine(e), again, error)) << error;
    EXPECT_EQ(HistoryLine(again), HistoryLine(e));
  }
  THistoryEntry e;
  std::string error;
  ASSERT_TRUE(ParseHistoryLine(verifyLine, e, error));
  EXPECT_EQ(e.MainResult, "matches");
  EXPECT_EQ(e.MainSha256, std::string(64, 'a'));
  EXPECT_EQ(e.AuxSha256, std::string(64, 'b'));
  EXPECT_EQ(e.VersionBefore, "V2.81");
  EXPECT_EQ(e.VersionAfter, "V2.81");
  EXPECT_EQ(e.FailedStep, "verify-aux");
}

}  // namespace
}  // namespace quentaris
