// quentaris-cli verify, read and update --dry-run against simulated devices: verdicts, files, frames, exit codes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "CliFixture.h"
#include "DevUtils.h"
#include "FirmwareInfo.h"
#include "HexLoader.h"
#include "Programming.h"

namespace quentaris::cli {
namespace {

// Commands that change a controller's memory: erase and the writes.
bool ChangedMemory(const sim::SimDevice& dev) {
  // The log is held in one local so that begin() and end() below walk the same container.
  const auto frames = dev.FrameLog();
  return std::any_of(frames.begin(), frames.end(), [](const std::vector<uint8_t>& f) {
    // Byte 3 of a frame is its command number. The dry-run test below sees the same position as 37
    // in this log and as 25 hex in the trace. A read back (17) or the auxiliary controller's 38 is
    // not in the list, so a plain read does not count as a change.
    return f[3] == 18 || f[3] == 19 || f[3] == 20 || f[3] == 24;
  });
}

// With the error code, a folder that does not exist gives an empty set instead of an exception, so
// "no file" also holds when the command never made the folder. The set also makes comparisons
// independent of the order in which the directory lists its entries.
std::set<std::string> FilesIn(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// Hashes the inclusive range first..last of a flash copy whose index is the address. For
// 0x04000..0x3FFFF the length is 0x3FFFF - 0x04000 + 1 = 245760 bytes; without the + 1 the last
// byte would be left out and no hash would agree with the program's.
std::string Sha256Of(const std::vector<uint8_t>& flash, int32_t first, int32_t last) {
  return Sha256Hex(flash.data() + first, static_cast<std::size_t>(last) - static_cast<std::size_t>(first) + 1);
}

// Tests here start from a device the program itself has updated, so its history already holds one
// update line and its restart count is already two. Expected counts in the tests include both.
class CliReadTest : public CliTest {
 protected:
  // One device, updated, its frame log cleared.
  std::shared_ptr<sim::SimDevice> UpdatedDevice() {
    auto dev = Bus->Plug(Model(1));
    // No device is named: with a single one on the bus the command needs no choice. --yes stands
    // in for the answer, as the run has no terminal.
    EXPECT_EQ(Run({"update", "--yes"}), ExitOk) << Err.str();
    // The update's own erase and write frames would make ChangedMemory true for every later check.
    // Only the log is cleared; the restart count keeps running.
    dev->ClearFrameLog();
    return dev;
  }
};

TEST_F(CliReadTest, VerifyAfterAnUpdateMatchesAndIsRecordedAsAVerify) {
  // The device comes out of a real update run, so the verify compares flash contents the program
  // wrote, not contents the test placed there.
  auto dev = UpdatedDevice();
  // Chosen by the USB socket it sits in, as a fixture would.
  ASSERT_EQ(Run({"--json", "verify", "--port", "1-1.1"}), ExitOk) << Err.str();
  const json doc = Doc();
  EXPECT_EQ(doc["exit_code"], 0);
  ASSERT_EQ(doc["devices"].size(), 1u);
  const json& d = doc["devices"][0];
  EXPECT_EQ(d["outcome"], "matches");
  EXPECT_EQ(d["message"], "main controller matches; auxiliary controller matches");
  const TFirmwareInfo carried = CarriedFirmware();
  // Images[0] belongs to the main controller and Images[1] to the auxiliary one; the key is the
  // name of that controller's object in the JSON document.
  for (const auto& [key, image] : {std::pair{"main", carried.Images[0]}, std::pair{"auxiliary", carried.Images[1]}}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(d[key]["result"], "matches");
    // The hash of what was read and the hash of what is carried are reported separately. On a
    // match both must equal the image's programmed hash, so a program that printed one of them
    // twice from the wrong source would fail here.
    EXPECT_EQ(d[key]["sha256"], image.ProgrammedSha256);
    EXPECT_EQ(d[key]["carried_sha256"], image.ProgrammedSha256);
    EXPECT_EQ(d[key]["first_address"], image.First);
    EXPECT_EQ(d[key]["last_address"], image.Last);
    EXPECT_EQ(d[key]["differing_bytes"], 0);
    EXPECT_TRUE(d[key]["first_difference"].is_null());
  }
  EXPECT_FALSE(ChangedMemory(*dev));
  EXPECT_EQ(dev->Restarts(), 4);  // two for the update, two for the check
  EXPECT_EQ(dev->Mode(), sim::SimMode::Normal);

  // The update's line stays an update; the check is recorded as a verify.
  const auto lines = History();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["kind"], "update");
  EXPECT_EQ(lines[1]["kind"], "verify");
  EXPECT_EQ(lines[1]["outcome"], "success");
  EXPECT_EQ(lines[1]["main_result"], "matches");
  EXPECT_EQ(lines[1]["aux_sha256"], carried.Images[1].ProgrammedSha256);
  EXPECT_EQ(lines[1]["version_after"], "V2.81");
  ASSERT_EQ(Run({"history"}), ExitOk);
  EXPECT_NE(Out.str().find("cli    verify 100001"), std::string::npos) << Out.str();

  ASSERT_EQ(Run({"verify"}), ExitOk) << Err.str();
  EXPECT_NE(Out.str().find("100001    matches     main controller matches; auxiliary controller matches"),
            std::string::npos)
      << Out.str();
  EXPECT_NE(Out.str().find("SHA-256 " + carried.Images[0].ProgrammedSha256), std::string::npos) << Out.str();
}

// verify and read follow their devices with the update's events: stages and progress of each job, one outcome
// per device (also one refused before any job) with the command's own document, then the summary.
TEST_F(CliReadTest, VerifyAndReadGiveEventsLineByLine) {
  UpdatedDevice();
  auto other = Model(2);
  // A device with this flag at 0 is reported as a TQ-650, which the carried firmware is not for.
  // Under --all it is skipped and the exit code stays 0; chosen by its serial number it is
  // refused, as the choice test below shows.
  other.MobileFlag = 0;
  Bus->Plug(other);
  struct Case {
    std::vector<std::string> Args;
    const char* Outcome;
    const char* FirstStage;
  };
  const Case cases[] = {
      {{"verify", "--all", "--events"}, "matches", "reading-main"},
      {{"read", "--all", "--events", "--out", (m_Dir / "dumps").string()}, "read", "reading-main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args.front());
    ASSERT_EQ(Run(c.Args), ExitOk) << Err.str();
    std::vector<json> events;
    std::istringstream in(Out.str());
    for (std::string l; std::getline(in, l);) {
      // The third argument turns exceptions off: a line that is not JSON becomes a discarded
      // value, which is not an object, so the assertion can print the offending line.
      const json j = json::parse(l, nullptr, false);
      ASSERT_TRUE(j.is_object()) << l;
      events.push_back(j);
    }
    ASSERT_FALSE(events.empty());
    std::map<std::string, int> kinds;
    std::set<std::string> stages;
    // Starts below 0 so that a first progress of 0 % passes. It is not reset between the
    // controllers: percent must rise strictly over the whole job, main and auxiliary together.
    int lastPercent = -1;
    for (const json& e : events) {
      ++kinds[e["event"]];
      if (e["event"] == "stage") stages.insert(e["stage"].get<std::string>());
      if (e["event"] == "progress") {
        // The skipped device never gets a job, so progress can come only from the updated one.
        EXPECT_EQ(e["device_serial"], "100001") << e;
        EXPECT_GT(e["percent"].get<int>(), lastPercent) << e;
        lastPercent = e["percent"];
      }
      if (e["event"] == "outcome") {
        // Both devices give an outcome event: the command's own word for the one that was read,
        // "skipped" for the other.
        EXPECT_EQ(e["outcome"], e["usb_serial"] == "QT000001" ? c.Outcome : "skipped") << e;
      }
    }
    EXPECT_EQ(kinds["outcome"], 2);
    EXPECT_GE(kinds["progress"], 10);
    EXPECT_TRUE(stages.contains(c.FirstStage));
    EXPECT_TRUE(stages.contains("reading-aux"));
    EXPECT_EQ(events.back()["event"], "summary");
    EXPECT_EQ(events.back()["counts"][c.Outcome], 1) << events.back();
    EXPECT_EQ(events.back()["counts"]["skipped"], 1) << events.back();
    EXPECT_EQ(events.back()["exit_code"], 0);
  }
}

// A device that reports the carried version with a controller that is not the carried firmware (what an update
// cut off leaves) is listed as up to date until a verify finds the difference; from then on it is unfinished,
// and `update` repairs it without --force. A difference under an older version is only an old device.
TEST_F(CliReadTest, AVerifyThatFindsADifferenceUnderTheCarriedVersionMakesTheDeviceUnfinished) {
  struct Case {
    const char* What;
    uint16_t Version;
    const char* StatusAfterVerify;
  };
  const Case cases[] = {{"carried version", 0x01C1, "unfinished"}, {"older version", 0x01C0, "older"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // Each case needs an empty history as well as a new device. The first case leaves a verify and
    // an update on record, which would break the count of one line below and could influence the
    // status list shows.
    Bus = std::make_shared<sim::SimBus>();
    std::filesystem::remove_all(m_Dir / "quentaris");
    auto model = Model(1);
    model.SwVer = c.Version;
    Bus->Plug(model);  // its flashes are erased
    ASSERT_EQ(Run({"--json", "list"}), ExitOk) << Err.str();
    // Nothing has read the flash yet, so list can go only by the reported version and the history,
    // and calls the erased device with the carried version up to date.
    EXPECT_EQ(Doc()["devices"][0]["firmware_status"], c.Version == 0x01C1 ? "up to date" : "older");
    EXPECT_EQ(Run({"verify", "--serial", "100001"}), ExitDiffers) << Err.str();
    ASSERT_EQ(Run({"--json", "list"}), ExitOk) << Err.str();
    EXPECT_EQ(Doc()["devices"][0]["firmware_status"], c.StatusAfterVerify);
    const auto lines = History();
    // Only the verify is on record: list adds no line, though it has run twice by now.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["found_unfinished"], c.Version == 0x01C1);
    // No --force: the unfinished device is updated, the older one too.
    ASSERT_EQ(Run({"update", "--yes", "--serial", "100001"}), ExitOk) << Err.str();
    EXPECT_EQ(Run({"verify", "--serial", "100001"}), ExitOk) << Err.str();
    ASSERT_EQ(Run({"--json", "list"}), ExitOk) << Err.str();
    // The successful update and verify outweigh the earlier finding, so the status does not stay
    // "unfinished" for good.
    EXPECT_EQ(Doc()["devices"][0]["firmware_status"], "up to date");
  }
}

TEST_F(CliReadTest, VerifyVerdictsHaveTheirExitCodes) {
  auto dev = UpdatedDevice();
  // The main reads take numbers 0 to 479, so a fault at number 480 lets the main controller be
  // read to its end and hits the first read of the auxiliary one.
  constexpr int kFirstAuxRead = 480;  // 245760 bytes of main range in 512-byte blocks come first
  struct Case {
    const char* What;
    // Gets both the model and the faults, since a case may change the device itself (its battery)
    // or only how it answers.
    std::function<void(sim::SimModel&, sim::SimFaults&)> Arm;
    int Exit;
    const char* Outcome;
    const char* Says;
    const char* Controller;  // a field of one controller's object to look at
    const char* Field;
    // A JSON value, so that one table can hold numbers such as 0x20000 and words such as "not
    // read".
    json Value;
  };
  // Each row ties one cause to its exit code, outcome, message and one field of one controller.
  // With every read back silent, the failure is reported at 0x3FE00, the last 512-byte block below
  // 0x40000: the main range is read from the top down.
  const Case cases[] = {
      {"main byte flipped", [](sim::SimModel&, sim::SimFaults& f) { f.FlipMainFlashByte = 0x20000; }, ExitDiffers,
       "differs", "main controller differs at 0x20000 (1 byte); auxiliary controller matches", "main",
       "first_difference", 0x20000},
      {"aux byte flipped", [](sim::SimModel&, sim::SimFaults& f) { f.FlipAuxFlashByte = 0x100; }, ExitDiffers,
       "differs", "main controller matches; auxiliary controller differs at 0x00100 (1 byte)", "auxiliary",
       "differing_bytes", 1},
      {"main reads unanswered", [](sim::SimModel&, sim::SimFaults& f) { f.SilentCommands = {17}; }, ExitReadFailed,
       "read-failed", "read back (17) got no or a wrong answer for the block at 0x3FE00", "main", "failure_address",
       0x3FE00},
      {"aux read unanswered",
       [](sim::SimModel&, sim::SimFaults& f) {
         f.ReplyFaultCommand = 17;
         // Silencing command 17 from the start would already fail the main controller, as in the
         // row above, so this fault waits for a given read.
         f.ReplyFaultAtFrame = kFirstAuxRead;
         f.NoReply = true;
       },
       ExitReadFailed, "read-failed", "read back (17) got no or a wrong answer for the page at 0x0FBC0", "auxiliary",
       "failure_command", 17},
      {"auxiliary controller silent", [](sim::SimModel&, sim::SimFaults& f) { f.AuxSilent = true; }, ExitReadFailed,
       "read-failed", "the auxiliary controller did not answer (38)", "auxiliary", "failure_command", 38},
      {"drained battery", [](sim::SimModel& m, sim::SimFaults&) { m.Battery = 5; }, ExitLowBattery, "failed",
       "battery at 5 %, too low to read the device", "main", "result", "not read"},
      {"never back", [](sim::SimModel&, sim::SimFaults& f) { f.NeverComesBack = true; }, ExitNotBack, "failed",
       "did not come back within 12.5 s after restarting", "auxiliary", "result", "not read"},
  };
  // Taken after the update, so each case goes back to the device as it stands now and not as
  // Model(1) first described it. Arm works on a copy, which keeps one case's battery or fault out
  // of the next.
  const sim::SimModel model = dev->Model();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    sim::SimModel m = model;
    sim::SimFaults f;
    c.Arm(m, f);
    dev->SetModel(m);
    dev->SetFaults(f);
    EXPECT_EQ(Run({"--json", "verify"}), c.Exit) << Out.str() << Err.str();
    // The fault and the changed model are taken away before anything is checked, so a failed
    // expectation cannot carry them into the next case.
    dev->SetFaults({});
    dev->SetModel(model);
    const json doc = Doc();
    EXPECT_EQ(doc["exit_code"], c.Exit);
    const json& d = doc["devices"][0];
    EXPECT_EQ(d["outcome"], c.Outcome);
    EXPECT_NE(d["message"].get<std::string>().find(c.Says), std::string::npos) << d["message"];
    EXPECT_EQ(d[c.Controller][c.Field], c.Value) << d.dump(2);
    // The frame log runs on over the cases, so this covers every verify so far, not only the last.
    EXPECT_FALSE(ChangedMemory(*dev));
    EXPECT_EQ(dev->Mode(), sim::SimMode::Normal);
  }
  // Every check that reached the device is in the history, none as an update.
  const auto lines = History();
  // One line from UpdatedDevice and one per case: 1 + 7 = 8. The battery case counts too, although
  // it read nothing.
  ASSERT_EQ(lines.size(), 1u + std::size(cases));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["kind"], "verify");
    // The history knows a difference, a failed read and a low battery alike as "failure"; the
    // finer word is in the command's own document.
    EXPECT_EQ(lines[i]["outcome"], "failure");
  }
  // After seven failed checks both controllers still hold the images the update wrote.
  EXPECT_TRUE(test::HoldsImage(dev->MainFlash(), "FW_32", 18));
  EXPECT_TRUE(test::HoldsImage(dev->AuxFlash(), "FW_8", 9));
}

TEST_F(CliReadTest, ReadWritesFilesTheHexReaderLoadsBackByteForByte) {
  auto dev = UpdatedDevice();
  const std::filesystem::path out = m_Dir / "out" / "new";  // made by the command
  ASSERT_EQ(Run({"read", "--out", out.string()}), ExitOk) << Err.str();
  EXPECT_EQ(FilesIn(out), (std::set<std::string>{"100001-main.hex", "100001-aux.hex", "100001.json"}));
  EXPECT_NE(Out.str().find("wrote " + (out / "100001-main.hex").string()), std::string::npos) << Out.str();

  const json info = json::parse(std::ifstream(out / "100001.json"));
  EXPECT_EQ(info["device_serial"], "100001");
  EXPECT_EQ(info["usb_serial"], "QT000001");
  EXPECT_EQ(info["software_version"], "V2.81");
  EXPECT_FALSE(info["program_version"].get<std::string>().empty());
  // A UTC time to the second, such as 2026-12-01T08:00:00Z, has 20 characters.
  EXPECT_EQ(info["time"].get<std::string>().size(), 20u);
  struct Controller {
    const char* Key;
    const char* File;
    int32_t Row;
    // One copy of the flash, indexed by address, serves both the hash and the comparison, so the
    // iterators below belong to the same vector.
    std::vector<uint8_t> Flash;
  };
  const Controller controllers[] = {{"main", "100001-main.hex", MainImageRow, dev->MainFlash()},
                                    {"auxiliary", "100001-aux.hex", AuxImageRow, dev->AuxFlash()}};
  for (const Controller& c : controllers) {
    SCOPED_TRACE(c.Key);
    // The range comes from the JSON file, so the description is checked along with the data: a
    // wrong address there would make the hash or the loaded bytes disagree with the device.
    const int32_t first = info[c.Key]["first_address"];
    const int32_t last = info[c.Key]["last_address"];
    EXPECT_EQ(info[c.Key]["file"], c.File);
    EXPECT_EQ(info[c.Key]["sha256"], Sha256Of(c.Flash, first, last));
    // The program's own reader, as it loads a firmware image, gets the device's bytes back.
    TContext ctx;
    // The row selects which controller's image the reader is to load, so it has to be set before
    // LoadHexFile.
    SelectSensorType(ctx, c.Row);
    ASSERT_TRUE(LoadHexFile(ctx, (out / c.File).string(), 0x3FFFF, 1));
    // LoadBuf is indexed by address like the flash copy. last is inclusive, hence the + 1 for the
    // end iterator.
    EXPECT_TRUE(std::equal(c.Flash.begin() + first, c.Flash.begin() + last + 1, ctx.LoadBuf.begin() + first));
  }
  EXPECT_FALSE(ChangedMemory(*dev));

  // Existing files are refused before the device is touched, and replaced with --force.
  const int restarts = dev->Restarts();
  ASSERT_EQ(Run({"--json", "read", "--out", out.string()}), ExitRefused);
  EXPECT_EQ(Doc()["devices"][0]["outcome"], "refused");
  EXPECT_NE(Doc()["devices"][0]["message"].get<std::string>().find("100001-main.hex exists in"), std::string::npos);
  // The same count as before the refused command shows that the file check comes before the
  // restart that starts a read.
  EXPECT_EQ(dev->Restarts(), restarts);
  ASSERT_EQ(Run({"--json", "read", "--out", out.string(), "--force"}), ExitOk) << Err.str();
  EXPECT_EQ(Doc()["devices"][0]["files"].size(), 3u);
  EXPECT_EQ(dev->Restarts(), restarts + 2);
  // Still exactly three names: replacing leaves no temporary or backup file beside them.
  EXPECT_EQ(FilesIn(out).size(), 3u);
  EXPECT_FALSE(ChangedMemory(*dev));
  // A read is no check of the firmware: the history holds only the update.
  EXPECT_EQ(History().size(), 1u);
}

TEST_F(CliReadTest, AReadThatDoesNotEndLeavesNoFile) {
  auto dev = UpdatedDevice();
  struct Case {
    const char* What;
    // Runs on a second thread while the read is under way.
    std::function<void()> During;
    int Exit;
  };
  // Interrupts keeps its 2 after the Ctrl-C case. With that case last, no other run starts with
  // the count already raised.
  const Case cases[] = {
      {"auxiliary read unanswered",
       [&] {
         sim::SimFaults f;
         f.ReplyFaultCommand = 17;
         f.ReplyFaultAtFrame = 480;
         f.NoReply = true;
         dev->SetFaults(f);
       },
       ExitReadFailed},
      {"Ctrl-C twice", [&] { Interrupts += 2; }, ExitInterrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // A folder of its own for each case, so files from one could not be mistaken for files from
    // another.
    const std::filesystem::path out = m_Dir / c.What;
    // The thread waits for the program to set Programming, so the fault or the interrupts arrive
    // once the work on the device has begun and not during the search for devices. The wait has no
    // other end: a case's command must get that far.
    std::thread during([&] {
      while (!Programming) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      c.During();
    });
    EXPECT_EQ(Run({"read", "--out", out.string()}), c.Exit) << Out.str() << Err.str();
    // The thread touches the device and the counters, so it has to be finished before the faults
    // are lifted and the state is checked.
    during.join();
    dev->SetFaults({});
    // Left true, it would release the next case's thread before that case's read has begun.
    Programming = false;
    EXPECT_EQ(FilesIn(out), std::set<std::string>{});
    EXPECT_EQ(dev->Mode(), sim::SimMode::Normal);
  }
}

TEST_F(CliReadTest, DryRunSendsOnlyIdentificationAndEndsAsTheRealRunWould) {
  // Four devices for four different plans: one to update, one with too little battery, one already
  // current and one the firmware is not for.
  auto older = Bus->Plug(Model(1));
  auto drainedModel = Model(2);
  drainedModel.Battery = 5;
  Bus->Plug(drainedModel);
  auto current = Model(3);
  current.SwVer = 0x01C1;
  Bus->Plug(current);
  auto other = Model(4);
  other.MobileFlag = 0;
  Bus->Plug(other);
  const std::string trace = (m_Dir / "trace.txt").string();
  // What is asserted at the end is then only what the two dry runs sent.
  for (const auto& dev : Bus->Devices()) dev->ClearFrameLog();

  // No terminal and no --yes: a plan needs no confirmation.
  ASSERT_EQ(Run({"--trace", trace, "update", "--dry-run", "--all"}), ExitLowBattery) << Err.str();
  const std::string text = Out.str();
  EXPECT_NE(text.find("100001    V2.80 -> V2.81  would-update: main controller 0x04000..0x3FFFF"), std::string::npos)
      << text;
  EXPECT_NE(text.find("100002    V2.80 -> V2.81  failed: would not update: battery at 5 %"), std::string::npos)
      << text;
  EXPECT_NE(text.find("100003    V2.81 -> V2.81  up-to-date: already at V2.81"), std::string::npos) << text;
  EXPECT_NE(text.find("100004    V2.80 -> V2.81  skipped: a TQ-650"), std::string::npos) << text;

  // Alone, the device that can be updated gives exit code 0; the low-battery code above came from
  // its drained neighbour.
  ASSERT_EQ(Run({"--json", "update", "--dry-run", "--serial", "100001"}), ExitOk) << Err.str();
  const json doc = Doc();
  EXPECT_EQ(doc["dry_run"], true);
  EXPECT_EQ(doc["devices"][0]["outcome"], "would-update");
  EXPECT_TRUE(doc["devices"][0]["failed_step"].is_null()) << doc;

  // Identification is all that went out: on every device's side and in the trace.
  for (const auto& dev : Bus->Devices()) {
    EXPECT_EQ(dev->Restarts(), 0);
    for (const auto& frame : dev->FrameLog()) EXPECT_EQ(frame[3], 37) << dev->Model().UsbSerial;
  }
  // The loop above would also pass on an empty log, so at least one device must have been asked
  // something.
  EXPECT_FALSE(older->FrameLog().empty());
  std::ifstream in(trace);
  int sent = 0;
  for (std::string line; std::getline(in, line);) {
    const auto tx = line.find(" TX ");
    if (tx == std::string::npos) continue;
    ++sent;
    // " TX " is four characters long, so tx + 4 is the first byte sent. Twelve characters are four
    // bytes with their spaces, and the fourth, 25 hex, is command 37.
    EXPECT_EQ(line.substr(tx + 4, 12), "f1 00 05 25 ") << line;
  }
  // Guards the loop against a trace without any sent frame, which would otherwise pass.
  EXPECT_GT(sent, 0);
}

TEST_F(CliReadTest, ChoiceAndOptionsOfVerifyAndRead) {
  Bus->Plug(Model(1));
  Bus->Plug(Model(2));
  auto other = Model(3);
  other.MobileFlag = 0;
  Bus->Plug(other);
  Bus->Plug(Model(4));
  // The device stays on the bus and is counted, but cannot be opened; that is why the first case
  // below finds four devices, one of them without access.
  Bus->SetNoAccess("QT000004", true);
  const std::string out = (m_Dir / "out").string();
  struct Case {
    std::vector<std::string> Args;
    int Exit;
    const char* Says;
  };
  // The exit codes separate a choice that makes no sense from one that finds nothing: 1-1.x is no
  // port path and is a usage error, while 1-1.9 is well formed but has no device.
  const Case cases[] = {
      {{"verify"}, ExitNoDevice, "4 devices found (1 of them without access); choose with"},
      {{"verify", "--usb-serial", "QT000004"}, ExitIdentify, "(no access); nothing was read. Fix: "},
      {{"read", "--out", out, "--port", "1-1.9"}, ExitNoDevice, "no device at port 1-1.9"},
      {{"verify", "--port", "1-1.x"}, ExitUsage, "not a USB port path like 1-1.2"},
      {{"verify", "--serial", "100003"}, ExitRefused, "a TQ-650; this program's firmware is for the TQ"},
      {{"read", "--out", out, "--usb-serial", "QTNONE"}, ExitNoDevice, "no device with USB serial number QTNONE"},
      {{"verify", "--all", "--serial", "100001"}, ExitUsage, "--all cannot be combined"},
      {{"read", "--all"}, ExitUsage, "--out is required"},
      {{"verify", "--dry-run"}, ExitUsage, "dry-run"},
      {{"verfy"}, ExitUsage, "The commands are list, info, update, verify, read, station and history"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.Args), c.Exit) << c.Says;
    // Errors may go to either stream, depending on whether a device was already chosen, so both
    // are searched.
    EXPECT_NE((Out.str() + Err.str()).find(c.Says), std::string::npos) << c.Says << ": " << Out.str() << Err.str();
  }
  for (const auto& dev : Bus->Devices()) EXPECT_EQ(dev->Restarts(), 0);
  // None of these commands got as far as a job on a device, so none may leave a record.
  EXPECT_TRUE(History().empty());
}

// The program itself, stopped by signals while it reads: stopped at the safe point between the controllers or
// killed outright, it leaves no file under the final names.
TEST(CliReadProcess, SignalsDuringAReadLeaveNoFile) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "quentaris-cli-read-signals";
  std::filesystem::remove_all(dir);
  struct Case {
    const char* What;
    // The signals are sent in order, each waiting for its own text: the second Ctrl-C goes out
    // only after the program has warned what stopping now means.
    std::vector<std::pair<const char*, int>> Signals;  // on the first stderr line holding the text, send the signal
    // False where the signal itself ends the process: there is then no exit code to compare.
    bool Exits;
    int Exit;
  };
  // One SIGTERM is enough where Ctrl-C takes two. SIGKILL gives the program no chance to tidy up,
  // so that case shows that the final names do not appear while a read is still running.
  const Case cases[] = {
      {"Ctrl-C twice",
       {{"reading main controller", SIGINT}, {"Stopping now leaves the device in its bootloader", SIGINT}},
       true,
       ExitInterrupted},
      {"terminated", {{"reading main controller", SIGTERM}}, true, ExitInterrupted},
      {"killed", {{"reading auxiliary controller", SIGKILL}}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const auto out = dir / "out";
    std::filesystem::create_directories(dir / "state");
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Standard error is what the parent follows; standard output is discarded, so it cannot mix
      // with the test's own.
      dup2(pipeFds[1], STDERR_FILENO);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      close(pipeFds[0]);
      setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
      setenv("TEMP", (dir / "state").c_str(), 1);
      const std::string outArg = out.string();
      execl(QUENTARIS_CLI_PATH, "quentaris-cli", "--simulate", "read", "--out", outArg.c_str(),
            static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit leaves without running the exit handlers and buffered
      // output copied from the test process, and 127 then shows up as a wrong exit code.
      _exit(127);
    }
    // As long as the parent held a write end open, getline would never see the end of the pipe,
    // even after the child had gone.
    close(pipeFds[1]);
    FILE* err = fdopen(pipeFds[0], "r");
    ASSERT_NE(err, nullptr);
    std::size_t next = 0;
    std::string seen;
    char* line = nullptr;
    std::size_t cap = 0;
    // Reads until the child closes its standard error, even when all signals are sent: this keeps
    // the pipe from filling up and blocking the child, and collects the text for failure messages.
    while (getline(&line, &cap, err) > 0) {
      seen += line;
      // Only the next awaited text is looked for, so a progress line that repeats an earlier text
      // does not send its signal again.
      if (next < c.Signals.size() && std::string(line).find(c.Signals[next].first) != std::string::npos) {
        kill(pid, c.Signals[next].second);
        ++next;
      }
    }
    // getline reuses and enlarges one buffer over all lines, so it is freed once, after the loop.
    free(line);
    fclose(err);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Without this, a read that ended before a signal was sent would be judged as if it had been
    // interrupted.
    EXPECT_EQ(next, c.Signals.size()) << seen;
    if (c.Exits) {
      ASSERT_TRUE(WIFEXITED(status)) << seen;
      EXPECT_EQ(WEXITSTATUS(status), c.Exit) << seen;
    }
    // Checked by name and not by an empty folder: a killed process may leave other files behind,
    // but none that looks like a finished read.
    for (const char* name : {"100001-main.hex", "100001-aux.hex", "100001.json"}) {
      EXPECT_FALSE(std::filesystem::exists(out / name)) << name;
    }
    // Takes the state folder too, so the next case starts without this one's history.
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace quentaris::cli
