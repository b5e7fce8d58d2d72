// quentaris-cli with a history it cannot read or write: unknown devices, no change without a record, and the
// way back by the commands its messages name.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "CliFixture.h"
#include "History.h"

namespace quentaris::cli {
namespace {

// Every command a text names between backticks, as arguments ("quentaris-cli" left out); an update gets --yes,
// since nobody answers a question here.
std::vector<std::vector<std::string>> Named(const std::string& text) {
  std::vector<std::vector<std::string>> all;
  const std::regex command("`quentaris-cli ([^`]*)`");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), command); it != std::sregex_iterator(); ++it) {
    std::vector<std::string> args;
    std::istringstream words((*it)[1].str());
    for (std::string w; words >> w;) args.push_back(w);
    if (!args.empty() && args[0] == "update") args.emplace_back("--yes");
    all.push_back(args);
  }
  return all;
}

class CliHistoryFaultTest : public CliTest {
 protected:
  std::string StorePath() const { return (m_Dir / "quentaris" / "history.sqlite3").string(); }

  // A device that reports the carried version, its auxiliary controller erased: what an update cut in the
  // auxiliary erase leaves once the device is switched off and on. Its record says it finished earlier.
  std::shared_ptr<sim::SimDevice> HalfUpdatedDevice() {
    sim::SimModel m = Model(1);
    m.SwVer = 0x01C1;  // V2.81, the carried version
    auto dev = Bus->Plug(m);
    dev->FillAuxFlash(0xFF);
    THistoryEntry done;
    done.Time = "2026-12-01T08:00:00Z";
    done.FrontEnd = "cli";
    done.DeviceSerial = "100001";
    done.UsbSerial = "QT000001";
    done.Description = "QUENTARIS TQ";
    done.Variant = "TQ";
    done.CarriedVersion = "V2.81";
    done.Outcome = "success";
    done.FailedStep = "none";
    std::string error;
    EXPECT_TRUE(AppendHistory(done, error, StorePath())) << error;
    return dev;
  }
};

// A damaged store: nothing calls the device up to date, nothing updates it, and the commands the messages
// name lead, one after the other, to a finished device.
TEST_F(CliHistoryFaultTest, ADamagedHistoryLeavesTheDeviceUnknownUntilTheNamedCommandsSettleIt) {
  auto dev = HalfUpdatedDevice();
  std::ofstream(StorePath(), std::ios::trunc) << "this is not a database\n";

  ASSERT_EQ(Run({"list"}), ExitOk) << Err.str();
  EXPECT_NE(Out.str().find("unknown"), std::string::npos) << Out.str();
  EXPECT_EQ(Out.str().find("up to date"), std::string::npos) << Out.str();
  EXPECT_NE(Err.str().find("cannot read the update history"), std::string::npos) << Err.str();
  const auto fromList = Named(Out.str());
  ASSERT_EQ(fromList.size(), 1u) << Out.str();
  EXPECT_EQ(fromList[0], (std::vector<std::string>{"history", "--repair"}));

  ASSERT_EQ(Run({"--json", "list"}), ExitOk);
  const json listed = Doc()["devices"][0];
  EXPECT_EQ(listed["firmware_status"], "unknown");
  EXPECT_TRUE(listed["unfinished_update"].is_null());
  EXPECT_NE(listed["history_error"].get<std::string>().find(StorePath()), std::string::npos);

  // Not updated without --force, with --all too, and the exit code says a chosen device was left.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"update", "--all", "--yes"},
                                               std::vector<std::string>{"update", "--all", "--dry-run"}}) {
    EXPECT_EQ(Run(args), ExitRefused) << Out.str() << Err.str();
    EXPECT_NE(Out.str().find("history --repair"), std::string::npos) << Out.str();
  }
  ASSERT_EQ(Run({"--json", "update", "--all", "--yes"}), ExitRefused);
  EXPECT_TRUE(Doc()["devices"][0]["unfinished"].is_null());
  EXPECT_EQ(Doc()["exit_code"], ExitRefused);

  // --force cannot put the attempt on record either: the device is not touched.
  ASSERT_EQ(Run({"update", "--serial", "100001", "--force", "--yes"}), ExitFailure) << Out.str();
  EXPECT_NE(Out.str().find("could not be put on record"), std::string::npos) << Out.str();
  EXPECT_NE(Out.str().find(StorePath()), std::string::npos) << Out.str();
  EXPECT_EQ(dev->Restarts(), 0);
  // One copy of the flash: begin and end of two copies would walk from one into the other.
  const std::vector<uint8_t> aux = dev->AuxFlash();
  EXPECT_TRUE(std::all_of(aux.begin(), aux.end(), [](uint8_t b) { return b == 0xFF; }));

  ASSERT_EQ(Run({"history"}), ExitFailure);
  EXPECT_EQ(Named(Err.str()), fromList) << Err.str();

  // The repair, as named.
  ASSERT_EQ(Run(fromList[0]), ExitOk) << Out.str() << Err.str();
  EXPECT_NE(Out.str().find("moved to"), std::string::npos) << Out.str();

  // Still unknown: a record may have been lost. The note names a verify and a forced update.
  ASSERT_EQ(Run({"list"}), ExitOk) << Err.str();
  EXPECT_NE(Out.str().find("unknown"), std::string::npos) << Out.str();
  const auto afterRepair = Named(Out.str());
  ASSERT_EQ(afterRepair.size(), 2u) << Out.str();
  EXPECT_EQ(afterRepair[0], (std::vector<std::string>{"verify", "--serial", "100001"}));
  EXPECT_EQ(afterRepair[1], (std::vector<std::string>{"update", "--serial", "100001", "--force", "--yes"}));

  // The verify finds the erased auxiliary controller: the device is unfinished, and the update named finishes
  // it.
  EXPECT_EQ(Run(afterRepair[0]), ExitDiffers) << Out.str() << Err.str();
  ASSERT_EQ(Run({"list"}), ExitOk);
  EXPECT_NE(Out.str().find("unfinished"), std::string::npos) << Out.str();
  const auto finish = Named(Out.str());
  ASSERT_EQ(finish.size(), 1u) << Out.str();
  ASSERT_EQ(Run(finish[0]), ExitOk) << Out.str() << Err.str();
  ASSERT_EQ(Run({"list"}), ExitOk);
  EXPECT_NE(Out.str().find("up to date"), std::string::npos) << Out.str();
}

// Another program holds the store: the update waits its busy time, then leaves the device untouched and says
// which store and why.
TEST_F(CliHistoryFaultTest, AStoreHeldByAnotherProgramTakesNoUpdate) {
  sim::SimModel m = Model(1);
  auto dev = Bus->Plug(m);
  std::string error;
  ASSERT_TRUE(THistoryStore::Open(StorePath(), error)) << error;
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(StorePath().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(Run({"update", "--serial", "100001", "--yes"}), ExitFailure) << Out.str();
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_NE(Out.str().find("could not be put on record"), std::string::npos) << Out.str();
  EXPECT_NE(Out.str().find("another program holds the history"), std::string::npos) << Out.str();
  EXPECT_EQ(dev->Restarts(), 0);
  // Let go, the same command updates it.
  ASSERT_EQ(Run({"update", "--serial", "100001", "--yes"}), ExitOk) << Out.str();
}

}  // namespace
}  // namespace quentaris::cli
