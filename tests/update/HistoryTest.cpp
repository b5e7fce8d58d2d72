// The update history: where it lives, appending without losing lines, reading past damaged lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "History.h"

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
  EXPECT_EQ(HistoryPath(), "/x/state/quentaris/history.jsonl");
  setenv("XDG_STATE_HOME", "relative/state", 1);  // relative values do not count
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(HistoryPath(), "/home/u/.local/state/quentaris/history.jsonl");
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(HistoryPath(), "/home/u/.local/state/quentaris/history.jsonl");
}

TEST(HistoryTest, AppendsKeepEarlierLinesAndDamagedLinesAreSkipped) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "quentaris-history-test";
  std::filesystem::remove_all(dir);
  const std::string path = (dir / "quentaris" / "history.jsonl").string();
  std::string error;
  ASSERT_TRUE(AppendHistory(Entry("100001", true), error, path)) << error;
  {
    std::ofstream damage(path, std::ios::app);
    damage << "{\"time\": \"2026-01-01T00:00:00Z\", truncated\n";
  }
  ASSERT_TRUE(AppendHistory(Entry("100002", false), error, path)) << error;

  struct stat st {};
  ASSERT_EQ(stat((dir / "quentaris").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ifstream in(path);
  std::vector<int> skipped;
  const auto entries = ReadHistory(in, [&](int line, const std::string&) { skipped.push_back(line); });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(skipped, std::vector<int>{2});
  EXPECT_EQ(entries[0].DeviceSerial, "100001");
  EXPECT_EQ(entries[0].Outcome, "success");
  EXPECT_EQ(entries[0].VersionBefore, "V2.80");
  EXPECT_EQ(entries[0].VersionAfter, "V2.81");
  EXPECT_EQ(entries[0].CarriedVersion, "V2.81");
  EXPECT_EQ(entries[0].Variant, "TQ");
  EXPECT_EQ(entries[0].FrontEnd, "cli");
  EXPECT_EQ(entries[1].Outcome, "failure");
  EXPECT_EQ(entries[1].FailedStep, "verify-aux");
  EXPECT_EQ(entries[1].ResultCode, 11);
  EXPECT_EQ(entries[1].VersionAfter, "");
  // Unknown values are written as null, as in the command line's documents.
  in.clear();
  in.seekg(0);
  std::string first;
  std::string damaged;
  std::string failed;
  std::getline(in, first);
  std::getline(in, damaged);
  std::getline(in, failed);
  EXPECT_NE(failed.find("\"version_after\":null"), std::string::npos) << failed;
  EXPECT_NE(first.find("\"version_after\":\"V2.81\""), std::string::npos) << first;
  std::filesystem::remove_all(dir);
}

TEST(HistoryTest, RefusesASymbolicLinkInPlaceOfTheFile) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "quentaris-history-link";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "quentaris");
  const auto target = dir / "elsewhere";
  std::filesystem::create_symlink(target, dir / "quentaris" / "history.jsonl");
  std::string error;
  EXPECT_FALSE(AppendHistory(Entry("100001", true), error, (dir / "quentaris" / "history.jsonl").string()));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(std::filesystem::exists(target));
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

// A check of device 100001 as it reads back from its line: both controllers match, or the auxiliary differs.
THistoryEntry Check(bool matches) {
  TUpdateRequest req;
  TDeviceData d;
  d.SNS = "100001";
  d.SN = "QT000001";
  d.Name = "QUENTARIS TQ";
  d.Sw = "V02.81";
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
      {"same adapter, another device", {aux("100002", "QT000001")}, "100001", nullptr},
      {"a device that does not answer goes by its adapter", {aux("100002", "QT000001")}, "", "verify-aux"},
      {"no history", {}, "100001", nullptr},
      // A check changes no firmware; one that found both controllers holding the carried firmware shows
      // the device finished.
      {"a check that differs changes nothing", {aux(), Check(false)}, "100001", "verify-aux"},
      {"a check that matches finishes it", {aux(), Check(true)}, "100001", nullptr},
      {"checks alone touch nothing", {Check(false)}, "100001", nullptr},
  };
  for (const Case& c : cases) {
    const auto found = FindUnfinished(c.Entries, c.DeviceSerial, "QT000001");
    if (c.Step == nullptr) {
      EXPECT_FALSE(found.has_value()) << c.What;
    } else {
      ASSERT_TRUE(found.has_value()) << c.What;
      EXPECT_EQ(found->FailedStep, c.Step) << c.What;
    }
  }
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

class HistoryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = std::filesystem::path(::testing::TempDir()) /
            (std::string("quentaris-history-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_Dir);
    m_Path = (m_Dir / "quentaris" / "history.jsonl").string();
  }
  void TearDown() override { std::filesystem::remove_all(m_Dir); }

  std::vector<THistoryEntry> Read(std::vector<int>& skipped) const {
    std::ifstream in(m_Path);
    return ReadHistory(in, [&](int line, const std::string&) { skipped.push_back(line); });
  }

  std::filesystem::path m_Dir;
  std::string m_Path;
};

TEST_F(HistoryFileTest, ShortWriteIsTakenBackAndNeverJoinsTheNextRecord) {
  std::string error;
  ASSERT_TRUE(AppendHistory(Entry("100001", true), error, m_Path)) << error;
  const auto before = std::filesystem::file_size(m_Path);
  // A full disk in miniature: the child may let the file grow by a few bytes only. The signal the kernel
  // sends for it is ignored, so the write comes back short, as on a full disk.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(before + 40);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    std::string childError;
    const bool ok = AppendHistory(Entry("100002", false), childError, m_Path);
    _exit(ok ? 1 : (childError.find("incomplete write") != std::string::npos ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "1: the append claimed success, 2: another error, 3: no limit";
  // The fragment was taken back.
  EXPECT_EQ(std::filesystem::file_size(m_Path), before);

  ASSERT_TRUE(AppendHistory(Entry("100003", true), error, m_Path)) << error;
  std::vector<int> skipped;
  const auto entries = Read(skipped);
  EXPECT_TRUE(skipped.empty());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].DeviceSerial, "100001");
  EXPECT_EQ(entries[1].DeviceSerial, "100003");
}

TEST_F(HistoryFileTest, AFragmentLeftBehindStaysOnALineOfItsOwn) {
  std::string error;
  ASSERT_TRUE(AppendHistory(Entry("100001", true), error, m_Path)) << error;
  {
    // What a crash in the middle of a write, or another program's short write, leaves: no line end.
    std::ofstream damage(m_Path, std::ios::app);
    damage << R"({"time":"2026-01-01T00:00:00Z","outcome":"succ)";
  }
  ASSERT_TRUE(AppendHistory(Entry("100002", false), error, m_Path)) << error;
  ASSERT_TRUE(AppendHistory(Entry("100003", true), error, m_Path)) << error;
  std::vector<int> skipped;
  const auto entries = Read(skipped);
  EXPECT_EQ(skipped, std::vector<int>{2});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].DeviceSerial, "100002");
  EXPECT_EQ(entries[2].DeviceSerial, "100003");
  // Reading the file as a whole gives the same records.
  std::vector<THistoryEntry> all;
  ASSERT_TRUE(ReadHistoryFile(m_Path, all));
  EXPECT_EQ(all.size(), 3u);
  ASSERT_TRUE(ReadHistoryFile((m_Dir / "none.jsonl").string(), all));
  EXPECT_TRUE(all.empty());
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
