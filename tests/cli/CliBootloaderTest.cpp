// quentaris-cli and devices held in a bootloader or left unfinished: every command a message names is run.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "CliFixture.h"
#include "DevUtils.h"
#include "History.h"

namespace quentaris::cli {
namespace {

// The one command a message names between backticks, as arguments ("quentaris-cli" left out), with --yes:
// nobody answers a question here.
std::vector<std::string> NamedCommand(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("`quentaris-cli ([^`]*)`"))) {
    ADD_FAILURE() << "no command named in: " << text;
    return {};
  }
  std::vector<std::string> args;
  std::istringstream words(m[1].str());
  for (std::string w; words >> w;) args.push_back(w);
  args.emplace_back("--yes");
  return args;
}

bool Erased(const std::vector<uint8_t>& flash) {
  return std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; });
}

// Erase and write frames of the main controller's 480 blocks come first; k counts on into the auxiliary ones.
constexpr int kMainBlocks = 480;

// A device whose update was cut in the main controller's write or in the auxiliary erase: the failure names
// a command, list names a command, and each of them, run as named, finishes the device.
TEST_F(CliTest, DeviceHeldInItsBootloaderIsFinishedByTheCommandsNamed) {
  struct Case {
    const char* What;
    int FailAtBlock;
    int FailExit;
    bool PowerCycle;      // switched off and on after the failure
    const char* Listed;   // what list shows then
  };
  const Case cases[] = {
      {"main write failed", 3, ExitMainProgram, false, "incomplete (in its main bootloader)"},
      {"main write failed, then power-cycled", 3, ExitMainProgram, true, "incomplete (in its main bootloader)"},
      {"auxiliary erase failed", kMainBlocks + 5, ExitAuxProgram, false, "incomplete (in its auxiliary bootloader)"},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    for (const auto& d : Bus->Devices()) Bus->Unplug(d);
    auto dev = Bus->Plug(Model(++k));
    const std::string usb = dev->Model().UsbSerial;
    const std::string serial = std::to_string(dev->Model().SerialNo);
    sim::SimFaults f;
    f.FailStatusAtBlock = c.FailAtBlock;
    dev->SetFaults(f);
    ASSERT_EQ(Run({"--json", "update", "--yes"}), c.FailExit) << Out.str() << Err.str();
    const std::string failure = Doc()["devices"][0]["message"];
    dev->SetFaults({});
    if (c.PowerCycle) dev->PowerCycle();

    // The failure's command works as named.
    const std::vector<std::string> named = NamedCommand(failure);
    EXPECT_EQ(named, (std::vector<std::string>{"update", "--usb-serial", usb, "--yes"})) << failure;
    ASSERT_EQ(Run({"--json", "list"}), ExitOk) << Err.str();
    json listed = Doc()["devices"][0];
    EXPECT_FALSE(listed["identified"].get<bool>());
    EXPECT_EQ(listed["firmware_status"], "incomplete");
    EXPECT_EQ(listed["bootloader"], c.FailExit == ExitAuxProgram ? "auxiliary" : "main");
    EXPECT_EQ(listed["variant"], "TQ");
    EXPECT_EQ(listed["finish_command"], "quentaris-cli update --usb-serial " + usb);
    ASSERT_EQ(Run({"list"}), ExitOk) << Err.str();
    const std::string table = Out.str();
    EXPECT_NE(table.find(c.Listed), std::string::npos) << table;
    EXPECT_NE(table.find("USB " + usb + ": in its "), std::string::npos) << table;
    // A dry run takes the same checks, by reads only, and says where the update would start.
    dev->ClearFrameLog();
    ASSERT_EQ(Run({"update", "--dry-run", "--usb-serial", usb}), ExitOk) << Out.str() << Err.str();
    EXPECT_NE(Out.str().find(c.FailExit == ExitAuxProgram ? "would-update: from its auxiliary bootloader"
                                                          : "would-update: from its main bootloader"),
              std::string::npos)
        << Out.str();
    for (const auto& frame : dev->FrameLog()) EXPECT_TRUE(frame[3] == 37 || frame[3] == 17) << int{frame[3]};
    // Asked for by the serial number it cannot tell now: the held device and its command are named.
    ASSERT_EQ(Run({"update", "--serial", serial, "--yes"}), ExitNoDevice) << Out.str() << Err.str();
    EXPECT_EQ(NamedCommand(Err.str()), named) << Err.str();
    // verify and read say the firmware is incomplete, change nothing, and name the same command.
    ASSERT_EQ(Run({"verify", "--usb-serial", usb}), ExitDiffers) << Out.str() << Err.str();
    EXPECT_NE(Out.str().find("USB " + usb + " differs "), std::string::npos) << Out.str();
    EXPECT_EQ(NamedCommand(Out.str()), named) << Out.str();
    ASSERT_EQ(Run({"read", "--usb-serial", usb, "--out", (m_Dir / "dumps").string()}), ExitReadFailed) << Out.str();
    EXPECT_EQ(NamedCommand(Out.str()), named) << Out.str();
    for (const auto& frame : dev->FrameLog()) EXPECT_TRUE(frame[3] == 37 || frame[3] == 17) << int{frame[3]};
    // list's own command, run as named.
    EXPECT_EQ(NamedCommand(table), named) << table;
    ASSERT_EQ(Run(NamedCommand(table)), ExitOk) << Out.str() << Err.str();
    EXPECT_NE(Out.str().find("updated     now V2.81; it is device " + serial), std::string::npos) << Out.str();
    EXPECT_TRUE(test::HoldsImage(dev->MainFlash(), "FW_32", 18));
    EXPECT_TRUE(test::HoldsImage(dev->AuxFlash(), "FW_8", 9));
    // The record names the device by the serial number it told after its restart.
    const json last = History().back();
    EXPECT_EQ(last["outcome"], "success");
    EXPECT_EQ(last["device_serial"], serial);
    EXPECT_EQ(last["usb_serial"], usb);
    ASSERT_EQ(Run({"--json", "list"}), ExitOk);
    EXPECT_EQ(Doc()["devices"][0]["firmware_status"], "up to date");
    EXPECT_TRUE(Doc()["devices"][0]["finish_command"].is_null());
  }
}

// A device whose auxiliary bootloader answers reads but fails its programming again: the message says what
// gets it out (switched off and on, it starts its main firmware), and the command it names then finishes it.
TEST_F(CliTest, DeviceThatItsAuxiliaryBootloaderCannotFinishIsFinishedAfterAPowerCycle) {
  auto dev = Bus->Plug(Model(1));
  sim::SimFaults cut;
  cut.FailStatusAtBlock = kMainBlocks + 5;
  dev->SetFaults(cut);
  ASSERT_EQ(Run({"update", "--yes"}), ExitAuxProgram) << Out.str() << Err.str();
  // Held in its auxiliary bootloader, which fails the next erase as well.
  sim::SimFaults again;
  again.FailStatusAtBlock = 2;
  dev->SetFaults(again);
  ASSERT_EQ(Run({"update", "--usb-serial", "QT000001", "--yes"}), ExitAuxProgram) << Out.str() << Err.str();
  EXPECT_NE(Out.str().find("switch the device off and on"), std::string::npos) << Out.str();
  const std::vector<std::string> named = NamedCommand(Out.str());
  EXPECT_EQ(named, (std::vector<std::string>{"update", "--usb-serial", "QT000001", "--yes"})) << Out.str();
  // As the message says: off and on, then the command.
  dev->SetFaults({});
  dev->PowerCycle();
  ASSERT_EQ(Run(named), ExitOk) << Out.str() << Err.str();
  EXPECT_TRUE(test::HoldsImage(dev->MainFlash(), "FW_32", 18));
  EXPECT_TRUE(test::HoldsImage(dev->AuxFlash(), "FW_8", 9));
  ASSERT_EQ(Run({"--json", "list"}), ExitOk);
  EXPECT_EQ(Doc()["devices"][0]["firmware_status"], "up to date");
}

// Every way of choosing a device picks one held in its bootloader as well; one whose USB description names no
// variant, or another than this build's, is refused after reads only.
TEST_F(CliTest, DeviceInItsBootloaderIsChosenLikeAnyOtherAndRefusedWhenItsVariantIsUnknown) {
  struct Case {
    const char* What;
    std::string Description;
    std::vector<std::string> Args;
    int Exit;
    const char* Says;
  };
  const Case cases[] = {
      {"the only device", "QUENTARIS TQ", {"update", "--yes"}, ExitOk, "now V2.81"},
      {"all devices", "QUENTARIS TQ", {"update", "--yes", "--all"}, ExitOk, "now V2.81"},
      {"by port", "QUENTARIS TQ", {"update", "--yes", "--port", "PORT"}, ExitOk, "now V2.81"},
      {"by USB serial", "QUENTARIS TQ", {"update", "--yes", "--usb-serial", "USB"}, ExitOk, "now V2.81"},
      {"unknown description", "QUENTARIS TQX", {"update", "--yes"}, ExitRefused,
       "names neither variant, so which firmware it needs is unknown"},
      {"the other variant's description", "QUENTARIS TQ-650", {"update", "--yes", "--usb-serial", "USB"},
       ExitRefused, "a TQ-650; this firmware is for the TQ"},
  };
  // The port paths of this bus count plugs from 1 ("1-1.1"), and each case plugs one device.
  int k = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    for (const auto& d : Bus->Devices()) Bus->Unplug(d);
    sim::SimModel m = Model(++k);
    m.Description = c.Description;
    auto dev = Bus->Plug(m);
    // Held in the main bootloader: a write cut short, then switched off and on.
    sim::SimFaults f;
    f.FailStatusAtBlock = 3;
    dev->SetFaults(f);
    ASSERT_EQ(Run({"update", "--yes"}), ExitMainProgram) << Out.str() << Err.str();
    dev->SetFaults({});
    dev->PowerCycle();
    ASSERT_EQ(dev->Mode(), sim::SimMode::MainBoot);
    dev->ClearFrameLog();
    std::vector<std::string> args = c.Args;
    for (auto& a : args) {
      if (a == "PORT") a = "1-1." + std::to_string(k - 10);
      if (a == "USB") a = m.UsbSerial;
    }
    EXPECT_EQ(Run(args), c.Exit) << Out.str() << Err.str();
    EXPECT_NE(Out.str().find(c.Says), std::string::npos) << Out.str();
    if (c.Exit == ExitOk) {
      EXPECT_TRUE(test::HoldsImage(dev->AuxFlash(), "FW_8", 9));
      continue;
    }
    // Refused: asked with reads only, left as it was.
    for (const auto& frame : dev->FrameLog()) EXPECT_TRUE(frame[3] == 37 || frame[3] == 17) << int{frame[3]};
    EXPECT_EQ(dev->Mode(), sim::SimMode::MainBoot);
    EXPECT_TRUE(Erased(dev->AuxFlash()));
    ASSERT_EQ(Run({"--json", "list"}), ExitOk);
    EXPECT_TRUE(Doc()["devices"][0]["finish_command"].is_null());
  }
}

}  // namespace
}  // namespace quentaris::cli

namespace quentaris::cli {
namespace {

// Unfinished and reporting newer firmware than the carried one: one rule for list and update. Not updated
// without --force, and the note names the command with --force, which then finishes it.
TEST_F(CliTest, UnfinishedDeviceWithNewerFirmwareNeedsForceAndTheNoteSaysSo) {
  sim::SimModel m = Model(1);
  m.SwVer = 0x01C5;  // V2.85
  auto dev = Bus->Plug(m);
  TDeviceData shown;
  shown.SNS = "100001";
  shown.SN = "QT000001";
  shown.Name = "QUENTARIS TQ";
  shown.Sw = "V02.85";
  TUpdateOutcome stopped;
  stopped.FailedStep = TUpdateStep::Interrupted;
  stopped.Identified = shown;
  stopped.MainTouched = true;
  std::string error;
  ASSERT_TRUE(AppendHistory(MakeHistoryEntry("window", TUpdateRequest{shown, shown, true}, stopped, u"V2.81",
                                             THistoryClock{}),
                            error))
      << error;
  const std::vector<std::string> forced{"update", "--serial", "100001", "--force", "--yes"};

  ASSERT_EQ(Run({"list"}), ExitOk) << Err.str();
  EXPECT_NE(Out.str().find("unfinished"), std::string::npos) << Out.str();
  EXPECT_EQ(NamedCommand(Out.str()), forced) << Out.str();
  ASSERT_EQ(Run({"--json", "list"}), ExitOk);
  EXPECT_EQ(Doc()["devices"][0]["finish_command"], "quentaris-cli update --serial 100001 --force");

  // Without --force: refused, and the refusal names the command that finishes it.
  ASSERT_EQ(Run({"update", "--yes"}), ExitRefused) << Out.str() << Err.str();
  EXPECT_NE(Out.str().find("has newer firmware (V2.85) than V2.81, and its update of "), std::string::npos)
      << Out.str();
  EXPECT_EQ(NamedCommand(Out.str()), forced) << Out.str();
  EXPECT_EQ(dev->Restarts(), 0);

  ASSERT_EQ(Run(forced), ExitOk) << Out.str() << Err.str();
  EXPECT_NE(Out.str().find("now V2.81"), std::string::npos) << Out.str();
  ASSERT_EQ(Run({"--json", "list"}), ExitOk);
  EXPECT_EQ(Doc()["devices"][0]["firmware_status"], "up to date");
}

}  // namespace
}  // namespace quentaris::cli
