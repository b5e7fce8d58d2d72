// The update history: where it lives, appending without losing lines, reading past damaged lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace quentaris
