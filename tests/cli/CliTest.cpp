// quentaris-cli against simulated devices: listing, choosing, refusing, outcomes and their exit codes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "CliFixture.h"
#include "DevUtils.h"
#include "History.h"
#include "HistoryRows.h"
#include "OutputJson.h"
#include "OutputText.h"

namespace quentaris::cli {
namespace {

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
  EXPECT_NE(Out.str().find("\n1     1-1.2    QT000002"), std::string::npos) << Out.str();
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

// A fixture's socket names the device: list shows each one's USB port, --port updates exactly the devices
// at the ports given (alone, repeated or beside a USB serial), and a port with no device is named.
TEST_F(CliTest, PortChoosesTheDeviceInThatSocket) {
  Bus->Plug(Model(1));
  Bus->Plug(Model(2));
  auto other = Model(3);
  other.MobileFlag = 0;
  Bus->Plug(other);
  Bus->Plug(Model(4));
  ASSERT_EQ(Run({"list", "--json"}), ExitOk) << Err.str();
  const json listed = Doc()["devices"];
  ASSERT_EQ(listed.size(), 4u);
  for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i]["usb_port"], "1-1." + std::to_string(i + 1));

  struct Case {
    std::vector<std::string> Args;
    int Exit;
    const char* Says;
    std::vector<int> Updated;  // devices (1-based) programmed by this run
  };
  const Case cases[] = {
      {{"update", "--yes", "--port", "1-1.9"}, ExitNoDevice, "no device at port 1-1.9", {}},
      {{"update", "--yes", "--port", "1-1.1", "--port", "1-1.9"}, ExitNoDevice, "no device at port 1-1.9", {}},
      {{"update", "--yes", "--all", "--port", "1-1.1"}, ExitUsage, "--all cannot be combined", {}},
      {{"update", "--yes", "--port", "1.2"}, ExitUsage, "not a USB port path like 1-1.2: 1.2", {}},
      {{"update", "--yes", "--port", "1-1."}, ExitUsage, "not a USB port path", {}},
      {{"update", "--yes", "--port", "1-1.3"}, ExitRefused, "a TQ-650; this firmware is for the TQ", {}},
      {{"update", "--yes"}, ExitNoDevice, "choose with --serial, --usb-serial, --port or --all", {}},
      {{"update", "--yes", "--port", "1-1.2"}, ExitOk, "now V2.81", {2}},
      // The same device by port and by USB serial is updated once; another port beside a serial adds it.
      {{"update", "--yes", "--port", "1-1.1", "--usb-serial", "QT000001", "--port", "1-1.4"}, ExitOk, "now V2.81",
       {1, 4}},
  };
  std::vector<int> restarts(Bus->Devices().size(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Says);
    EXPECT_EQ(Run(c.Args), c.Exit) << Err.str();
    EXPECT_NE((Out.str() + Err.str()).find(c.Says), std::string::npos) << Out.str() << Err.str();
    for (std::size_t i = 0; i < restarts.size(); ++i) {
      const int now = Bus->Devices()[i]->Restarts();
      const bool chosen = std::find(c.Updated.begin(), c.Updated.end(), static_cast<int>(i + 1)) != c.Updated.end();
      EXPECT_EQ(now > restarts[i], chosen) << "device " << i + 1;
      restarts[i] = now;
    }
  }
  EXPECT_EQ(History().size(), 3u);

  // A link that does not tell where a device is plugged: the port is unknown, and no port names the device.
  Hooked = std::make_shared<test::HookedBackend>(Bus);
  ASSERT_EQ(Run({"list", "--json"}), ExitOk) << Err.str();
  EXPECT_TRUE(Doc()["devices"][0]["usb_port"].is_null());
  ASSERT_EQ(Run({"list"}), ExitOk);
  EXPECT_NE(Out.str().find("\n0     -        QT000001"), std::string::npos) << Out.str();
  EXPECT_EQ(Run({"update", "--yes", "--port", "1-1.3"}), ExitNoDevice);
}

// A device this user may not open is named with what is known of it and the fix, by list and by update;
// choosing it is a failure that says so, and nothing reaches it.
TEST_F(CliTest, DevicesWithoutAccessAreNamedWithTheFixAndTheirUpdateFails) {
  Bus->Plug(Model(1));
  Bus->Plug(Model(2));
  Bus->SetNoAccess("QT000002", true);
  const std::string where = "0403:6001 on bus 1 port 1.2, \"QUENTARIS TQ\" QT000002";

  ASSERT_EQ(Run({"list"}), ExitOk) << Err.str();
  const std::vector<std::string> parts{"100001", "present but this user may not open it (no access)", "  " + where,
                                      "70-quentaris.rules", "docs/real-device.md"};
  for (const std::string& part : parts) {
    EXPECT_NE(Out.str().find(part), std::string::npos) << part << " in:\n" << Out.str();
  }
  ASSERT_EQ(Run({"list", "--json"}), ExitOk) << Err.str();
  json doc = Doc();
  ASSERT_EQ(doc["devices"].size(), 1u);
  ASSERT_EQ(doc["no_access"].size(), 1u);
  EXPECT_EQ(doc["no_access"][0], (json{{"index", 1}, {"vendor_id", "0403"}, {"product_id", "6001"},
                                       {"usb_port", "1-1.2"}, {"node", nullptr}, {"description", "QUENTARIS TQ"},
                                       {"usb_serial", "QT000002"}}));
  EXPECT_NE(doc["no_access_fix"].get<std::string>().find("70-quentaris.rules"), std::string::npos);

  struct Case {
    std::vector<std::string> Args;
    int Exit;
    std::string Says;
  };
  const Case cases[] = {
      {{"update", "--yes"}, ExitNoDevice, "2 devices found (1 of them without access); choose with"},
      {{"update", "--yes", "--serial", "100002"}, ExitNoDevice, "present but this user may not open it (" + where},
      {{"update", "--yes", "--usb-serial", "QT000002"}, ExitIdentify, "(no access); nothing was programmed. Fix: "},
      {{"update", "--yes", "--port", "1-1.2"}, ExitIdentify, "(no access); nothing was programmed. Fix: "},
      {{"update", "--yes", "--port", "1-1.3"}, ExitNoDevice, "no device at port 1-1.3; 1 device is present"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.Args), c.Exit) << c.Says;
    EXPECT_NE((Out.str() + Err.str()).find(c.Says), std::string::npos) << c.Says << ": " << Out.str() << Err.str();
  }

  ASSERT_EQ(Run({"--json", "update", "--all", "--yes"}), ExitIdentify) << Err.str();
  doc = Doc();
  ASSERT_EQ(doc["devices"].size(), 2u);
  EXPECT_EQ(doc["devices"][0]["outcome"], "updated");
  EXPECT_EQ(doc["devices"][0]["no_access"], false);
  EXPECT_EQ(doc["devices"][1]["outcome"], "failed");
  EXPECT_EQ(doc["devices"][1]["no_access"], true);
  EXPECT_EQ(doc["devices"][1]["exit_code"], ExitIdentify);
  EXPECT_NE(doc["devices"][1]["message"].get<std::string>().find("docs/real-device.md"), std::string::npos);
  EXPECT_EQ(Bus->Devices()[1]->FrameLog().size(), 0u);
  EXPECT_EQ(History().size(), 1u);  // only the update that reached a device

  // Alone, it is the device meant, and its update fails the same way.
  Bus->Unplug(Bus->Devices()[0]);
  ASSERT_EQ(Run({"list"}), ExitOk);
  EXPECT_NE(Out.str().find("No QUENTARIS device found that this user may open."), std::string::npos) << Out.str();
  EXPECT_EQ(Run({"update", "--yes"}), ExitIdentify);
  EXPECT_NE(Out.str().find("USB QT000002"), std::string::npos) << Out.str();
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
  // What a stop would leave depends on where the first press found the device: no working firmware while its
  // main controller is written, unfinished from its first restart on.
  EXPECT_TRUE(Err.str().find("Stopping now leaves the device without working firmware until it is updated again") !=
                  std::string::npos ||
              Err.str().find("Stopping now leaves the device unfinished: its main controller holds") !=
                  std::string::npos)
      << Err.str();
  EXPECT_EQ(Doc()["devices"][0]["outcome"], "interrupted");
  const std::string message = Doc()["devices"][0]["message"];
  EXPECT_TRUE(message == "interrupted before the auxiliary controller; run update again (`quentaris-cli update "
                         "--serial 100001`)" ||
              message == "interrupted before the main controller; nothing was programmed")
      << message;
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

TEST_F(CliTest, TerminationStopsAtASafePointAndHangUpLetsTheUpdateFinish) {
  struct Case {
    const char* What;
    std::atomic<int>* Counter;
    int Exit;
    const char* Says;
    const char* Outcome;
  };
  const Case cases[] = {
      {"SIGTERM", &Terminations, ExitInterrupted, "Asked to terminate: stopping at the next safe point", "interrupted"},
      {"SIGHUP", &Hangups, ExitOk, "The terminal hung up: the update goes on to its end", "updated"},
  };
  int k = 0;
  for (const Case& c : cases) {
    for (const auto& dev : Bus->Devices()) Bus->Unplug(dev);
    auto dev = Bus->Plug(Model(++k));
    // Sent once the job has reached the device (the listing opens it once, the job again): a request that
    // comes before any job started only keeps the jobs from starting, and leaves nothing to record.
    const int opensBefore = Bus->OpenCount();
    std::thread sender([&] {
      while (!Programming || Bus->OpenCount() < opensBefore + 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      *c.Counter += 1;
    });
    EXPECT_EQ(Run({"--json", "update", "--yes"}), c.Exit) << c.What << "\n" << Err.str();
    sender.join();
    while (Programming) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(Err.str().find(c.Says), std::string::npos) << c.What << "\n" << Err.str();
    // A termination needs no second request, and no warning comes first.
    EXPECT_EQ(Err.str().find("press Ctrl-C again"), std::string::npos) << c.What;
    EXPECT_EQ(Doc()["devices"][0]["outcome"], c.Outcome) << c.What;
    const auto aux = dev->AuxFlash();
    if (c.Exit == ExitOk) {
      EXPECT_TRUE(test::HoldsImage(aux, "FW_8", 9)) << c.What;
    } else {
      EXPECT_LE(dev->Restarts(), 1) << c.What;
      EXPECT_TRUE(std::all_of(aux.begin(), aux.end(), [](uint8_t b) { return b == 0xFF; })) << c.What;
    }
    EXPECT_EQ(History().size(), static_cast<std::size_t>(k)) << c.What;
  }
}

TEST_F(CliTest, HalfUpdatedDeviceIsListedAsSuchAndFinishedWithoutForce) {
  auto dev = Bus->Plug(Model(1));
  sim::SimFaults flip;
  flip.FlipAuxFlashByte = 0x100;
  dev->SetFaults(flip);
  ASSERT_EQ(Run({"--json", "update", "--yes"}), ExitAuxVerify) << Err.str();
  json result = Doc()["devices"][0];
  EXPECT_EQ(result["unfinished"], true);
  const std::string message = result["message"];
  EXPECT_NE(message.find("the device is not ready for use until the update is finished; run "
                         "`quentaris-cli update --serial 100001`"),
            std::string::npos)
      << message;

  // Its main controller reports the carried version now (once back from the restart that followed the
  // failed verification); the history knows better.
  dev->SetFaults({});
  while (!dev->OnBus(sim::Clock::now())) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Run({"--json", "list"}), ExitOk) << Err.str();
  json listed = Doc()["devices"][0];
  EXPECT_EQ(listed["software_version"], "V2.81");
  EXPECT_EQ(listed["firmware_status"], "unfinished");
  EXPECT_EQ(listed["unfinished_update"]["failed_step"], "verify-aux");
  EXPECT_EQ(listed["unfinished_update"]["front_end"], "cli");
  ASSERT_EQ(Run({"list"}), ExitOk);
  EXPECT_NE(Out.str().find("V2.81    87 %    unfinished"), std::string::npos) << Out.str();
  EXPECT_NE(Out.str().find("100001: the update of "), std::string::npos) << Out.str();
  EXPECT_NE(Out.str().find(" did not finish (verify-aux); run `quentaris-cli update --serial 100001` to finish it."),
            std::string::npos)
      << Out.str();

  // Updated again without --force, and said why.
  ASSERT_EQ(Run({"--json", "update", "--yes"}), ExitOk) << Err.str();
  EXPECT_EQ(Doc()["devices"][0]["outcome"], "updated");
  EXPECT_NE(Err.str().find("100001: its update of "), std::string::npos) << Err.str();
  EXPECT_NE(Err.str().find("did not finish (verify-aux); updating it again"), std::string::npos) << Err.str();
  EXPECT_TRUE(test::HoldsImage(dev->AuxFlash(), "FW_8", 9));
  ASSERT_EQ(Run({"--json", "list"}), ExitOk);
  EXPECT_EQ(Doc()["devices"][0]["firmware_status"], "up to date");
  EXPECT_TRUE(Doc()["devices"][0]["unfinished_update"].is_null());
  ASSERT_EQ(Run({"--json", "update", "--yes"}), ExitOk);
  EXPECT_EQ(Doc()["devices"][0]["outcome"], "up-to-date");

  // The window's records count too: one stopped at the second safe point, on a device that reports the
  // carried version.
  auto other = Model(2);
  other.SwVer = other.SwVerAfterUpdate;
  auto second = Bus->Plug(other);
  TDeviceData shown;
  shown.SNS = "100002";
  shown.SN = "QT000002";
  shown.Name = "QUENTARIS TQ";
  shown.Sw = "V02.80";
  TUpdateOutcome stopped;
  stopped.FailedStep = TUpdateStep::Interrupted;
  stopped.Identified = shown;
  stopped.MainTouched = true;
  std::string error;
  ASSERT_TRUE(AppendHistory(MakeHistoryEntry("window", TUpdateRequest{shown, shown, true}, stopped, u"V2.81",
                                             THistoryClock{}),
                            error))
      << error;
  ASSERT_EQ(Run({"--json", "update", "--yes", "--all"}), ExitOk) << Err.str();
  EXPECT_EQ(Doc()["devices"][0]["outcome"], "up-to-date");
  EXPECT_EQ(Doc()["devices"][1]["outcome"], "updated");
  EXPECT_EQ(second->Restarts(), 2);
}

TEST_F(CliTest, WhatTheDeviceSaysAfterTheUpdateIsWhatIsClaimed) {
  struct Case {
    const char* What;
    std::function<void(sim::SimModel&, test::HookedBackend&, const std::shared_ptr<sim::SimDevice>&)> Arm;
    int Exit;
    const char* Outcome;
    const char* Says;
    json VersionAfter;         // in the result; null when not seen back
    const char* HistoryStep;   // the record's failed_step
    json HistoryAfter;         // the record's version_after; null when not seen back
  };
  const Case cases[] = {
      {"reports another version", [](sim::SimModel& m, test::HookedBackend&, const auto&) {
         m.SwVerAfterUpdate = m.SwVer;
       },
       ExitVersionAfter, "failed", "after its last restart the device reports V2.80 instead of the version just "
       "programmed. The update is unfinished; run `quentaris-cli update --serial 100001` to update it again",
       "V2.80", "version-after", "V2.80"},
      {"never seen again", [](sim::SimModel&, test::HookedBackend& b, const auto& dev) {
         std::weak_ptr<sim::SimDevice> weak = dev;
         b.HideAll = [weak] { return weak.lock()->Restarts() >= 2; };
       },
       ExitOk, "updated", "both controllers verified, but the device did not answer after its last restart, so its "
       "version was not read", nullptr, "none", nullptr},
      {"exception in mid-programming", [](sim::SimModel&, test::HookedBackend& b, const auto&) {
         b.ThrowOnWrite = [&b] { return b.Writes() >= 60; };
       },
       ExitMainProgram, "failed", "unexpected error while programming the main controller: driver fault (test). The "
       "device has no working firmware until it is updated again", nullptr, "program-main", nullptr},
  };
  int k = 0;
  for (const Case& c : cases) {
    for (const auto& dev : Bus->Devices()) Bus->Unplug(dev);
    Hooked = std::make_shared<test::HookedBackend>(Bus);
    sim::SimModel m = Model(1);
    auto dev = Bus->Plug(m);
    c.Arm(m, *Hooked, dev);
    dev->SetModel(m);
    EXPECT_EQ(Run({"--json", "update", "--yes"}), c.Exit) << c.What << "\n" << Err.str();
    const json r = Doc()["devices"][0];
    EXPECT_EQ(r["outcome"], c.Outcome) << c.What;
    EXPECT_EQ(r["exit_code"], c.Exit) << c.What;
    EXPECT_EQ(r["version_after"], c.VersionAfter) << c.What;
    EXPECT_NE(r["message"].get<std::string>().find(c.Says), std::string::npos) << c.What << ": " << r["message"];
    const auto lines = History();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(++k)) << c.What;
    EXPECT_EQ(lines.back()["failed_step"], c.HistoryStep) << c.What;
    EXPECT_EQ(lines.back()["version_after"], c.HistoryAfter) << c.What;
    EXPECT_EQ(lines.back()["outcome"], c.Exit == ExitOk ? "success" : "failure") << c.What;
  }
}

TEST_F(CliTest, UsbSerialSharedByTwoDevicesIsRefused) {
  auto a = Model(1);
  auto b = Model(2);
  b.UsbSerial = a.UsbSerial;
  Bus->Plug(a);
  Bus->Plug(b);
  EXPECT_EQ(Run({"update", "--yes", "--usb-serial", "QT000001"}), ExitNoDevice);
  EXPECT_NE(Err.str().find("2 devices have the USB serial number QT000001"), std::string::npos) << Err.str();
  for (const auto& dev : Bus->Devices()) EXPECT_EQ(dev->Restarts(), 0);
  // By device serial number each one can still be chosen: it is the number that tells them apart.
  EXPECT_EQ(Run({"update", "--serial", "100002"}), ExitRefused);  // no terminal: chosen, then not confirmed
}

TEST_F(CliTest, UsageErrorsUnderJsonGiveTheErrorDocument) {
  struct Case {
    std::vector<std::string> Args;
    const char* Says;
  };
  const Case cases[] = {
      {{"--json", "updat"}, "unknown command \"updat\"; did you mean \"update\"?"},
      {{"--json", "stat"}, "did you mean \"station\"?"},
      {{"--json", "hsitory"}, "did you mean \"history\"?"},
      {{"--json", "--simulate", "3", "list"}, "after an equals sign: --simulate=3"},
      {{"update", "--json", "--simulate", "2", "--all"}, "after an equals sign: --simulate=2"},
      {{"--json", "update", "--jobs", "0"}, "--jobs"},
      {{"--json", "update", "--events"}, "--events and --json both write to standard output"},
      {{"--json", "station", "--report", "report.txt"}, "ending in .csv or .json"},
      {{"--json", "station", "--schedule", "s.txt"}, "add --simulate"},
      {{"--json", "-q", "-v", "list"}, "excludes"},
      {{"--json", "--link", "usb", "list"}, "usb"},
      {{"--json", "update", "--all", "--serial", "100001"}, "--all cannot be combined"},
  };
  Bus->Plug(Model(1));
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.Args), ExitUsage) << c.Says;
    const json doc = json::parse(Out.str(), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << c.Says << ": " << Out.str();
    EXPECT_EQ(doc["error"]["exit_code"], ExitUsage) << c.Says;
    EXPECT_NE(doc["error"]["message"].get<std::string>().find(c.Says), std::string::npos)
        << c.Says << ": " << doc["error"]["message"];
  }
  // Without --json, standard output stays empty and the suggestion goes to standard error.
  EXPECT_EQ(Run({"lsit"}), ExitUsage);
  EXPECT_EQ(Out.str(), "");
  EXPECT_NE(Err.str().find("did you mean \"list\"?"), std::string::npos) << Err.str();
  EXPECT_EQ(Bus->Devices()[0]->Restarts(), 0);
}

TEST_F(CliTest, QuestionShowsTheVersionChangeAndCtrlDEndsItsLine) {
  Bus->Plug(Model(1));
  auto newer = Model(2);
  newer.SwVer = 0x01B9;  // V2.79
  Bus->Plug(newer);
  struct Case {
    bool Unicode;
    std::vector<std::string> Args;
    const char* Asks;
  };
  const Case cases[] = {
      {true, {"update", "--serial", "100001"}, "Update 1 device (100001: V2.80 \u2192 V2.81)? Keep it connected"},
      {false, {"update", "--serial", "100001"}, "Update 1 device (100001: V2.80 -> V2.81)?"},
      {true, {"update", "--all"}, "Update 2 devices (100001: V2.80 \u2192 V2.81, 100002: V2.79 \u2192 V2.81)? Keep them"},
  };
  for (const Case& c : cases) {
    Unicode = c.Unicode;
    // No input at all: Ctrl-D at the question.
    EXPECT_EQ(Run(c.Args, true, ""), ExitRefused);
    EXPECT_NE(Err.str().find(c.Asks), std::string::npos) << Err.str();
    EXPECT_NE(Err.str().find("[y/N] \nquentaris-cli: not confirmed"), std::string::npos) << Err.str();
  }
  // An answer typed with Enter already ended the line.
  EXPECT_EQ(Run({"update", "--serial", "100001"}, true, "n\n"), ExitRefused);
  EXPECT_NE(Err.str().find("[y/N] quentaris-cli: not confirmed"), std::string::npos) << Err.str();
  for (const auto& dev : Bus->Devices()) EXPECT_EQ(dev->Restarts(), 0);
}

TEST_F(CliTest, HistorySaysWhenNoLineCouldBeRead) {
  const auto path = m_Dir / "quentaris" / "history.jsonl";
  std::filesystem::create_directories(path.parent_path());
  EXPECT_EQ(Run({"history"}), ExitOk);
  EXPECT_NE(Out.str().find("No update recorded yet"), std::string::npos) << Out.str();
  std::ofstream(path) << "not json\n{\"time\": 3}\n";
  EXPECT_EQ(Run({"history"}), ExitFailure);
  EXPECT_EQ(Out.str(), "");
  EXPECT_NE(Err.str().find("none of the 2 lines of the history"), std::string::npos) << Err.str();
  EXPECT_EQ(Run({"history", "--json"}), ExitFailure);
  EXPECT_EQ(Doc()["skipped_lines"], json({1, 2}));
  // One good line among them: that is a history, with the others reported.
  Bus->Plug(Model(1));
  ASSERT_EQ(Run({"update", "--yes"}), ExitOk) << Err.str();
  EXPECT_EQ(Run({"history"}), ExitOk);
  EXPECT_NE(Out.str().find("V2.80 -> V2.81"), std::string::npos) << Out.str();
  EXPECT_NE(Err.str().find(":2: line skipped"), std::string::npos) << Err.str();
  // Unknown values are null in the update document too, and every field is there.
  EXPECT_EQ(Run({"--json", "update", "--yes", "--force"}), ExitOk);
  EXPECT_EQ(Doc()["devices"][0]["failure_address"], nullptr);
  EXPECT_EQ(Doc()["devices"][0]["battery_percent"], 87);
}

// A history is written as it is read, and reads as it did when it was read whole first: the text at every
// width, the one document and the JSON lines, of all attempts or the newest few, with the lines the import
// skipped.
TEST_F(CliTest, HistoryWrittenAsItIsReadIsTheHistoryReadWhole) {
  const auto folder = m_Dir / "quentaris";
  const std::string path = (folder / "history.sqlite3").string();
  std::filesystem::create_directories(folder);
  const std::vector<THistoryEntry> attempts = VariedAttempts(300);
  {
    std::ofstream old(folder / "history.jsonl");
    old << HistoryLine(attempts[0]) << "\nnot json\n" << HistoryLine(attempts[1]) << "\n{\"time\": 3}\n";
  }
  std::string error;
  {
    auto store = THistoryStore::Open(path, error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->AppendAll({attempts.begin() + 2, attempts.end()}, error)) << error;
  }
  // What the command wrote when it held the whole history at once.
  const auto whole = [&](std::size_t limit, const std::string& form, std::size_t width) {
    auto store = THistoryStore::Open(path, error, false);
    std::vector<THistoryEntry> entries;
    std::vector<THistorySkippedLine> skipped;
    EXPECT_TRUE(store && store->Read(entries, error, limit) && store->ImportSkipped(skipped, error)) << error;
    std::ostringstream out;
    if (form == "--json") {
      json list = json::array();
      for (const auto& e : entries) list.push_back(HistoryJson(e));
      json lines = json::array();
      for (const auto& s : skipped) {
        if (s.Line > 0) lines.push_back(s.Line);
      }
      out << Dump(json{{"path", path}, {"entries", list}, {"skipped_lines", lines}}, true) << '\n';
    } else if (form == "--jsonl") {
      for (const auto& e : entries) out << HistoryLine(e) << '\n';
    } else {
      WriteHistoryText(out, entries, width);
    }
    return out.str();
  };
  for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{299},
                                  std::size_t{300}, std::size_t{5000}}) {
    for (const std::string form : {"", "--json", "--jsonl"}) {
      for (const int columns : {0, 40, 99, 100, 160}) {
        if (!form.empty() && columns > 0) continue;  // the JSON forms know no width
        SCOPED_TRACE(form + " limit " + std::to_string(limit) + " columns " + std::to_string(columns));
        OutColumns = columns;
        std::vector<std::string> args{"history"};
        if (!form.empty()) args.push_back(form);
        if (limit > 0) args.insert(args.end(), {"--limit", std::to_string(limit)});
        ASSERT_EQ(Run(args), ExitOk) << Err.str();
        EXPECT_EQ(Out.str(), whole(limit, form, static_cast<std::size_t>(columns)));
        EXPECT_NE(Err.str().find("history.jsonl:4: line skipped at import"), std::string::npos) << Err.str();
      }
    }
  }
  // The oracle above is no echo of the command: the count and the order are checked on their own.
  ASSERT_EQ(Run({"history", "--jsonl", "--limit", "2"}), ExitOk);
  EXPECT_EQ(Out.str(), HistoryLine(attempts[298]) + "\n" + HistoryLine(attempts[299]) + "\n");
  ASSERT_EQ(Run({"history", "--json"}), ExitOk);
  EXPECT_EQ(Doc()["entries"].size(), 300u);
  EXPECT_EQ(Doc()["skipped_lines"], json({2, 4}));
}

TEST_F(CliTest, EventsFollowTheUpdateLineByLine) {
  Bus->Plug(Model(1));
  auto current = Model(2);
  current.SwVer = 0x01C1;
  Bus->Plug(current);
  ASSERT_EQ(Run({"update", "--all", "--yes", "--events", "-j", "2"}), ExitOk) << Err.str();
  std::vector<json> events;
  std::istringstream in(Out.str());
  for (std::string l; std::getline(in, l);) {
    const json j = json::parse(l, nullptr, false);
    ASSERT_TRUE(j.is_object()) << l;
    events.push_back(j);
  }
  ASSERT_FALSE(events.empty());
  std::map<std::string, int> kinds;
  int lastPercent = -1;
  for (const json& e : events) {
    ++kinds[e["event"]];
    EXPECT_TRUE(e["time"].is_string()) << e;
    if (e["event"] == "summary") continue;
    EXPECT_TRUE(e["usb_serial"].is_string()) << e;
    if (e["event"] == "progress") {
      EXPECT_EQ(e["usb_serial"], "QT000001") << e;
      EXPECT_EQ(e["device_serial"], "100001") << e;
      EXPECT_TRUE(e["stage"].is_string()) << e;
      // Every whole percent once, in order.
      EXPECT_EQ(e["percent"].get<int>(), lastPercent + 1) << e;
      lastPercent = e["percent"];
    }
  }
  EXPECT_EQ(lastPercent, 100);
  EXPECT_EQ(kinds["outcome"], 2);
  EXPECT_GE(kinds["stage"], 9);
  EXPECT_EQ(events.back()["event"], "summary");
  EXPECT_EQ(events.back()["counts"]["updated"], 1);
  EXPECT_EQ(events.back()["counts"]["up-to-date"], 1);
  EXPECT_EQ(events.back()["exit_code"], 0);
}

TEST_F(CliTest, StopsAndTheirWordsForOneAndForSeveralDevices) {
  struct Case {
    const char* What;
    int Devices;
    bool PastLastSafePoint;  // pressed once every device is programming its auxiliary controller
    bool Terminate;          // SIGTERM instead of Ctrl-C twice
    int Exit;
    const char* Warns;
    const char* Says;
    bool InFirstRestart = false;  // pressed while every device restarts after its main controller
  };
  const Case cases[] = {
      {"one, in its first restart", 1, false, false, ExitInterrupted,
       "leaves the device unfinished: its main controller holds the new firmware",
       "interrupted before the auxiliary controller; run update again", true},
      // Early: before their first restart or during it, so either warning may come.
      {"two, early", 2, false, false, ExitInterrupted, "Stopping now leaves the devices ", "interrupted before the"},
      {"two, late", 2, true, false, ExitOk, "last safe point and will finish; the program ends then",
       "now V2.81 (it was past its last safe point when the stop was asked for)"},
      {"one, terminated", 1, false, true, ExitInterrupted, "Asked to terminate: stopping at the next safe point",
       "interrupted before the"},
  };
  int serial = 0;
  for (const Case& c : cases) {
    for (const auto& dev : Bus->Devices()) Bus->Unplug(dev);
    for (int k = 0; k < c.Devices; ++k) {
      sim::SimModel m = Model(++serial);
      // A restart long enough for the press to be seen while the device is away.
      if (c.InFirstRestart) m.RestartTime = std::chrono::milliseconds(1500);
      Bus->Plug(m);
    }
    const auto devices = Bus->Devices();
    std::thread presser([&] {
      auto ready = [&] {
        if (!Programming) return false;
        if (c.InFirstRestart) {
          return std::all_of(devices.begin(), devices.end(), [](const auto& d) {
            const auto from = d->RestartedFrom();
            return std::find(from.begin(), from.end(), sim::SimMode::MainBoot) != from.end();
          });
        }
        if (!c.PastLastSafePoint) return true;
        // Past its last safe point: programming its auxiliary controller, or already restarted from there.
        return std::all_of(devices.begin(), devices.end(), [](const auto& d) {
          const auto from = d->RestartedFrom();
          return d->Mode() == sim::SimMode::AuxBoot ||
                 std::find(from.begin(), from.end(), sim::SimMode::AuxBoot) != from.end();
        });
      };
      while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The restart command is out; the sequence names its wait a moment later, well within the restart.
      if (c.InFirstRestart) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (c.Terminate) {
        ++Terminations;
      } else {
        Interrupts += 2;
      }
    });
    RealWatch = c.InFirstRestart;  // the watch must wait for a restart in real time
    EXPECT_EQ(Run({"update", "--all", "--yes", "-j", std::to_string(c.Devices)}), c.Exit) << c.What << Err.str();
    presser.join();
    EXPECT_NE(Err.str().find(c.Warns), std::string::npos) << c.What << ": " << Err.str();
    EXPECT_NE(Out.str().find(c.Says), std::string::npos) << c.What << ": " << Out.str();
    EXPECT_EQ(Out.str().find("interrupted interrupted"), std::string::npos) << c.What << ": " << Out.str();
    EXPECT_EQ(Out.str().find("updated     updated"), std::string::npos) << c.What << ": " << Out.str();
    EXPECT_EQ(Bus->OpenPorts(), 0) << c.What;
  }
}

TEST_F(CliTest, QuietPrintsResultsOnlyAndVerboseEachStep) {
  Bus->Plug(Model(1));
  ASSERT_EQ(Run({"-q", "update", "--yes"}), ExitOk);
  EXPECT_EQ(Err.str(), "");
  EXPECT_NE(Out.str().find("100001    updated     now V2.81"), std::string::npos) << Out.str();
  // On a live terminal the rows are redrawn in place; -v adds each stage as a line of its own.
  LiveColumns = 100;
  ASSERT_EQ(Run({"update", "--yes", "--force"}), ExitOk);
  EXPECT_EQ(Err.str().find("100001: writing main controller ("), std::string::npos) << Err.str();
  EXPECT_NE(Err.str().find("\x1b["), std::string::npos);
  ASSERT_EQ(Run({"-v", "update", "--yes", "--force"}), ExitOk);
  for (const char* stage : {"100001: writing main controller (", "100001: verifying auxiliary controller ("}) {
    EXPECT_NE(Err.str().find(stage), std::string::npos) << stage << ": " << Err.str();
  }
}

}  // namespace
}  // namespace quentaris::cli

namespace quentaris::cli {
namespace {

// The commands a text names between backticks.
std::vector<std::vector<std::string>> NamedCommands(const std::string& text) {
  std::vector<std::vector<std::string>> commands;
  for (std::size_t at = text.find('`'); at != std::string::npos; at = text.find('`', at)) {
    const std::size_t end = text.find('`', at + 1);
    if (end == std::string::npos) break;
    std::istringstream words(text.substr(at + 1, end - at - 1));
    std::vector<std::string> args;
    for (std::string w; words >> w;) args.push_back(w);
    if (!args.empty() && args.front() == "quentaris-cli") commands.emplace_back(args.begin() + 1, args.end());
    at = end + 1;
  }
  return commands;
}

TEST_F(CliTest, NoDeviceNamesTheNextStepsAndEachOfThemRuns) {
  // list (exit 0, on standard output) and update (exit 3, on standard error) with nothing on the bus.
  ASSERT_EQ(Run({"list"}), ExitOk);
  const std::string listed = Out.str();
  EXPECT_NE(listed.find("No QUENTARIS device found.\nNext steps:\n"), std::string::npos) << listed;
  ASSERT_EQ(Run({"update"}), ExitNoDevice);
  const std::string updated = Err.str();
  EXPECT_NE(updated.find("no QUENTARIS device found. Next steps:"), std::string::npos) << updated;
  ASSERT_EQ(Run({"--json", "update"}), ExitNoDevice);
  EXPECT_EQ(Doc()["error"]["next_steps"].size(), 3u) << Out.str();
  const auto fromList = NamedCommands(listed);
  const auto fromUpdate = NamedCommands(updated);
  ASSERT_EQ(fromList.size(), 3u) << listed;
  ASSERT_EQ(fromUpdate.size(), 3u) << updated;
  EXPECT_EQ(fromList[1], (std::vector<std::string>{"--link", "tty", "list"}));
  EXPECT_EQ(fromUpdate[2], (std::vector<std::string>{"--simulate", "update"}));
  // Each as written, in the state it describes: on the machine's own links (no test bus), at a terminal
  // that answers the question.
  Bus = nullptr;
  RealWatch = true;
  // The simulated devices are kept between runs: the first update updates them.
  EXPECT_EQ(Run(fromUpdate[2], true, "y\n"), ExitOk) << Err.str();
  EXPECT_NE(Out.str().find("updated     now V2.81"), std::string::npos) << Out.str();
  for (const auto& args : {fromList[0], fromList[1], fromList[2], fromUpdate[1]}) {
    const int code = Run(args, true, "y\n");
    std::string line;
    for (const auto& a : args) line += " " + a;
    // The tty link may find no device here: that is its "no device" answer, not a refusal of the command.
    EXPECT_TRUE(code == ExitOk || (args[2] == "update" && code == ExitNoDevice)) << line << ": " << code << "\n"
                                                                                   << Err.str();
  }
}

TEST_F(CliTest, ReadFindingNoDeviceLeavesNoFolderAndDeclinedQuestionIsOneLine) {
  const auto folder = m_Dir / "never";
  EXPECT_EQ(Run({"read", "--out", folder.string()}), ExitNoDevice);
  EXPECT_FALSE(std::filesystem::exists(folder));
  for (int k = 1; k <= 3; ++k) Bus->Plug(Model(k));
  EXPECT_EQ(Run({"update", "--all"}, true, "n\n"), ExitRefused);
  const std::string err = Err.str();
  EXPECT_NE(err.find("not confirmed; nothing was updated (3 devices)\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("not confirmed"), err.rfind("not confirmed")) << err;
  EXPECT_EQ(Out.str().find("not confirmed"), std::string::npos) << Out.str();
  // Without a terminal: the same one line.
  EXPECT_EQ(Run({"update", "--all"}), ExitRefused);
  EXPECT_EQ(Out.str().find("refused"), std::string::npos) << Out.str();
  EXPECT_NE(Err.str().find("add --yes to update without a question (3 devices)"), std::string::npos) << Err.str();
}

TEST_F(CliTest, DocumentsShareTheirFieldsAndRefuseEventsForAPlan) {
  ASSERT_EQ(Run({"--json", "--version"}), ExitOk);
  EXPECT_EQ(Doc()["carried_version"], "V2.81") << Out.str();
  EXPECT_TRUE(Doc()["program_version"].is_string()) << Out.str();
  Bus->Plug(Model(1));
  EXPECT_EQ(Run({"update", "--dry-run", "--events"}), ExitUsage);
  EXPECT_EQ(Out.str(), "");
  ASSERT_EQ(Run({"--json", "update", "--dry-run"}), ExitOk);
  const json plan = Doc()["devices"][0];
  EXPECT_EQ(plan["outcome"], "would-update");
  EXPECT_TRUE(plan["failed_step"].is_null()) << plan;
  EXPECT_TRUE(plan["duration_ms"].is_number_integer()) << plan;
  ASSERT_EQ(Run({"--json", "verify"}), ExitDiffers);
  const json verified = Doc()["devices"][0];
  EXPECT_EQ(verified["usb_port"], "1-1.1") << verified;
  EXPECT_EQ(verified["no_access"], false) << verified;
  EXPECT_TRUE(verified["duration_ms"].is_number_integer()) << verified;
  // Seconds to the millisecond, not to the nanosecond.
  const double s = verified["duration_s"];
  EXPECT_DOUBLE_EQ(s * 1000, static_cast<double>(verified["duration_ms"].get<long long>())) << verified;
}

}  // namespace
}  // namespace quentaris::cli
