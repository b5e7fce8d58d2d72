// quentaris-cli against simulated devices: listing, choosing, refusing, outcomes and their exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "CliApp.h"
#include "DevUtils.h"
#include "SimBus.h"
#include "UpdateRun.h"

namespace quentaris::cli {
namespace {

using nlohmann::json;

sim::SimModel Model(int k) {
  sim::SimModel m;
  char usb[16];
  std::snprintf(usb, sizeof usb, "QT%06d", k);
  m.UsbSerial = usb;
  m.SerialNo = 100000 + k;
  m.RestartTime = std::chrono::milliseconds(300);
  return m;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = std::filesystem::path(::testing::TempDir()) /
            (std::string("quentaris-cli-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(m_Dir);
    setenv("XDG_STATE_HOME", m_Dir.c_str(), 1);
    setenv("TEMP", m_Dir.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(m_Dir); }

  int Run(const std::vector<std::string>& args, bool terminal = false, const std::string& input = "") {
    Out.str({});
    Err.str({});
    In.str(input);
    In.clear();
    TCliEnv env;
    env.Out = &Out;
    env.Err = &Err;
    env.In = &In;
    env.InIsTerminal = terminal;
    env.Backend = Bus;
    env.WatchClock = quentaris::test::FastWatchClock();
    env.QuickWaits = true;
    env.Interrupts = &Interrupts;
    env.Programming = &Programming;
    return RunCli(args, env);
  }

  json Doc() const { return json::parse(Out.str()); }

  std::vector<json> History() const {
    std::vector<json> lines;
    std::ifstream in(m_Dir / "quentaris" / "history.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  std::shared_ptr<sim::SimBus> Bus = std::make_shared<sim::SimBus>();
  std::ostringstream Out;
  std::ostringstream Err;
  std::istringstream In;
  std::atomic<int> Interrupts{0};
  std::atomic<bool> Programming{false};
  std::filesystem::path m_Dir;
};

TEST_F(CliTest, ListShowsEveryDeviceAlsoOneThatFailsIdentification) {
  Bus->Plug(Model(1));
  auto silent = Bus->Plug(Model(2));
  sim::SimFaults f;
  f.NoReply = true;
  silent->SetFaults(f);
  ASSERT_EQ(Run({"list", "--json"}), ExitOk) << Err.str();
  const json doc = Doc();
  EXPECT_EQ(doc["carried_version"], "V2.81");
  ASSERT_EQ(doc["devices"].size(), 2u);
  const json& ok = doc["devices"][0];
  EXPECT_EQ(ok["index"], 0);
  EXPECT_EQ(ok["usb_serial"], "QT000001");
  EXPECT_EQ(ok["description"], "QUENTARIS TQ");
  EXPECT_EQ(ok["device_serial"], "100001");
  EXPECT_EQ(ok["variant"], "TQ");
  EXPECT_EQ(ok["software_version"], "V2.80");
  EXPECT_EQ(ok["battery_percent"], 87);
  EXPECT_EQ(ok["firmware_status"], "older");
  const json& bad = doc["devices"][1];
  EXPECT_EQ(bad["identified"], false);
  EXPECT_EQ(bad["usb_serial"], "QT000002");
  EXPECT_TRUE(bad["device_serial"].is_null());
  EXPECT_EQ(bad["firmware_status"], "unknown");

  ASSERT_EQ(Run({"list"}), ExitOk);
  EXPECT_NE(Out.str().find("100001"), std::string::npos);
  EXPECT_NE(Out.str().find("older"), std::string::npos);
  EXPECT_NE(Out.str().find("QT000002    QUENTARIS TQ        identification failed"), std::string::npos) << Out.str();
}

TEST_F(CliTest, UpdateInTextAndJsonWritesHistory) {
  Bus->Plug(Model(1));
  ASSERT_EQ(Run({"update", "--yes"}), ExitOk) << Err.str();
  EXPECT_NE(Out.str().find("100001    updated     now V2.81"), std::string::npos) << Out.str();
  // Now up to date: skipped, still a success, and JSON says so.
  ASSERT_EQ(Run({"--json", "update", "--yes"}), ExitOk) << Err.str();
  const json doc = Doc();
  ASSERT_EQ(doc["devices"].size(), 1u);
  EXPECT_EQ(doc["devices"][0]["outcome"], "up-to-date");
  EXPECT_EQ(doc["exit_code"], 0);
  // Only the attempt that ran is in the history.
  const auto lines = History();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["front_end"], "cli");
  EXPECT_EQ(lines[0]["device_serial"], "100001");
  EXPECT_EQ(lines[0]["usb_serial"], "QT000001");
  EXPECT_EQ(lines[0]["version_before"], "V2.80");
  EXPECT_EQ(lines[0]["version_after"], "V2.81");
  EXPECT_EQ(lines[0]["outcome"], "success");

  ASSERT_EQ(Run({"history", "--json"}), ExitOk);
  EXPECT_EQ(Doc()["entries"].size(), 1u);
}

TEST_F(CliTest, ChoiceIsNeverAGuess) {
  Bus->Plug(Model(1));
  Bus->Plug(Model(2));
  auto other = Model(3);
  other.MobileFlag = 0;
  Bus->Plug(other);
  struct Case {
    std::vector<std::string> Args;
    int Exit;
    const char* Says;
  };
  const Case cases[] = {
      {{"update", "--yes"}, ExitNoDevice, "3 devices found; choose with"},
      {{"update", "--yes", "--serial", "999999"}, ExitNoDevice, "no device with serial number 999999"},
      {{"update", "--yes", "--usb-serial", "QTNONE"}, ExitNoDevice, "no device with USB serial number QTNONE"},
      {{"update", "--yes", "--serial", "100003"}, ExitRefused, "a TQ-650; this firmware is for the TQ"},
      {{"update", "--serial", "100001"}, ExitRefused, "without a terminal: add --yes"},
      {{"update", "--all", "--serial", "100001"}, ExitUsage, "--all cannot be combined"},
      {{"update", "--bogus"}, ExitUsage, "bogus"},
      {{"frobnicate"}, ExitUsage, "frobnicate"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.Args), c.Exit) << c.Says;
    EXPECT_NE((Out.str() + Err.str()).find(c.Says), std::string::npos) << c.Says << ": " << Out.str() << Err.str();
  }
  // Nothing was programmed by any of them.
  for (const auto& dev : Bus->Devices()) EXPECT_EQ(dev->Restarts(), 0);
  // A terminal that answers anything but yes programs nothing either.
  EXPECT_EQ(Run({"update", "--serial", "100001"}, true, "n\n"), ExitRefused);
  EXPECT_EQ(Bus->Devices()[0]->Restarts(), 0);
}

TEST_F(CliTest, EveryFailureClassHasItsExitCode) {
  struct Case {
    const char* What;
    std::function<void(sim::SimModel&, sim::SimFaults&)> Arm;
    int Exit;
    const char* Says;
  };
  const Case cases[] = {
      {"silent device", [](sim::SimModel&, sim::SimFaults& f) { f.NoReply = true; }, ExitIdentify,
       "did not answer identification"},
      {"drained battery", [](sim::SimModel& m, sim::SimFaults&) { m.Battery = 5; }, ExitLowBattery,
       "battery at 5 %"},
      {"write refused", [](sim::SimModel&, sim::SimFaults& f) { f.FailStatusAtBlock = 3; }, ExitMainProgram,
       "write (19) got a wrong status for the block at 0x"},
      {"main flash differs", [](sim::SimModel&, sim::SimFaults& f) { f.FlipMainFlashByte = 0x20000; },
       ExitMainVerify, "found a difference at address 0x20000"},
      {"never back", [](sim::SimModel&, sim::SimFaults& f) { f.NeverComesBack = true; }, ExitNotBack,
       "did not come back within 12.5 s after restarting"},
      {"auxiliary silent", [](sim::SimModel&, sim::SimFaults& f) { f.AuxSilent = true; }, ExitAuxProgram,
       "auxiliary controller did not answer"},
      {"aux flash differs", [](sim::SimModel&, sim::SimFaults& f) { f.FlipAuxFlashByte = 0x100; }, ExitAuxVerify,
       "auxiliary controller found a difference at address 0x00100"},
  };
  int k = 0;
  for (const Case& c : cases) {
    for (const auto& dev : Bus->Devices()) Bus->Unplug(dev);
    sim::SimModel m = Model(++k);
    sim::SimFaults f;
    c.Arm(m, f);
    auto dev = Bus->Plug(m);
    dev->SetFaults(f);
    EXPECT_EQ(Run({"--json", "update", "--yes"}), c.Exit) << c.What << "\n" << Out.str() << Err.str();
    const json doc = Doc();
    EXPECT_EQ(doc["exit_code"], c.Exit) << c.What;
    EXPECT_NE(doc["devices"][0]["message"].get<std::string>().find(c.Says), std::string::npos)
        << c.What << ": " << doc["devices"][0]["message"];
  }
  EXPECT_EQ(Run({"update", "--yes"}), ExitNoDevice);  // the last device is still there... after unplug none
}

TEST_F(CliTest, FourInParallelOneFailsTheOthersSucceed) {
  for (int k = 1; k <= 4; ++k) Bus->Plug(Model(k));
  sim::SimFaults f;
  f.FlipAuxFlashByte = 0x200;
  Bus->Devices()[2]->SetFaults(f);
  ASSERT_EQ(Run({"--json", "update", "--all", "--yes", "--jobs", "4"}), ExitAuxVerify) << Err.str();
  const json doc = Doc();
  ASSERT_EQ(doc["devices"].size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(doc["devices"][i]["outcome"], i == 2 ? "failed" : "updated") << i << " " << doc["devices"][i]["message"];
  }
  EXPECT_EQ(History().size(), 4u);
}

TEST_F(CliTest, SecondCtrlCStopsAtTheNextSafePoint) {
  Bus->Plug(Model(1));
  std::thread presser([&] {
    while (!Programming) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Interrupts += 2;
  });
  EXPECT_EQ(Run({"--json", "update", "--yes"}), ExitInterrupted) << Err.str();
  presser.join();
  EXPECT_NE(Err.str().find("without working firmware until it is updated again"), std::string::npos);
  EXPECT_EQ(Doc()["devices"][0]["outcome"], "interrupted");
  // Stopped at a safe point: before the main controller or before the auxiliary controller, never inside one.
  const auto& dev = *Bus->Devices()[0];
  EXPECT_LE(dev.Restarts(), 1);
  const auto aux = dev.AuxFlash();
  EXPECT_TRUE(std::all_of(aux.begin(), aux.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(Bus->OpenPorts(), 0);
}

TEST_F(CliTest, TraceHoldsTheIdentificationFramesByteForByte) {
  Bus->Plug(Model(1));
  const std::string trace = (m_Dir / "trace.txt").string();
  ASSERT_EQ(Run({"--trace", trace, "list"}), ExitOk) << Err.str();

  // The same identification on a context of its own gives the frame sent and the reply expected.
  TContext ctx;
  ctx.Link.SetBackend(Bus);
  TDeviceData d;
  ASSERT_TRUE(IdentifyDevice(ctx, d));  // leaves the command 37 frame in TxBuf and its reply in RxBuf? no:
  ASSERT_EQ(ctx.Link.UsbOpen(0), FT_OK);
  ASSERT_TRUE(SendCommand(ctx, 1, 37, 5, 85));
  ctx.Link.UsbClose(false);
  auto hex = [](const uint8_t* p, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
      std::snprintf(b, sizeof b, " %02x", p[i]);
      s += b;
    }
    return s;
  };
  const std::string tx = " QT000001 TX" + hex(ctx.Link.TxBuf.data(), 5);
  const std::string rx = " QT000001 RX" + hex(ctx.Link.RxBuf.data(), 85);
  std::ifstream in(trace);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  auto at = [&](const std::string& what) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].size() >= what.size() && lines[i].compare(lines[i].size() - what.size(), what.size(), what) == 0) {
        return static_cast<int>(i);
      }
    }
    return -1;
  };
  const int txAt = at(tx);
  const int rxAt = at(rx);
  ASSERT_GE(txAt, 0) << "no line ending in" << tx;
  EXPECT_EQ(rxAt, txAt + 1) << "no reply line ending in" << rx;
  EXPECT_NE(lines[0].find("QT000001 OPEN index 0"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace quentaris::cli
