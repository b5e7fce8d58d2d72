// Reading both controllers back on simulated devices: verdicts per fault, frames on the wire, HEX and files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "DevUtils.h"
#include "FirmwareInfo.h"
#include "HeadlessHost.h"
#include "HexLoader.h"
#include "HexTools.h"
#include "Programming.h"
#include "ReadBackFiles.h"
#include "Resources.h"
#include "SimBus.h"
#include "UpdateRun.h"
#include "VerifySequence.h"

namespace quentaris {
namespace {

// The programming waits cost nothing here: the simulated device answers at once.
class QuickUi : public HeadlessUi {
 public:
  // Returns at once whatever the deadline is and only counts the call, so a run that waits on Ui
  // goes straight on.
  void WaitUntil(std::chrono::steady_clock::time_point /*deadline*/) override { ++ProcessCount; }
};

// Commands that change a controller's memory: erase and the writes.
const std::set<uint8_t> kChanging{18, 19, 20, 24};

// The command is the fourth byte of a frame, so each frame must be at least four bytes long; the
// index is not checked. The set drops order and repeats: hundreds of block reads with command 17
// leave a single entry.
std::set<uint8_t> Commands(const std::vector<std::vector<uint8_t>>& frames) {
  std::set<uint8_t> seen;
  for (const auto& f : frames) seen.insert(f[3]);
  return seen;
}

// Every test gets its own bus with one simulated device on it, and a context whose link and Ui
// point at members of this fixture. The helpers open the link as needed and close it again after a
// run, so runs can follow one another in a test.
class VerifySequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the folder's name, so two tests of this fixture running at the
    // same time do not delete each other's folder.
    m_Temp = std::filesystem::path(::testing::TempDir()) /
             ("quentaris-verify-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_Temp);
    std::filesystem::create_directories(m_Temp);
    setenv("TEMP", m_Temp.c_str(), 1);
    Ctx.Link.SetBackend(Bus);
    Ctx.FindResource = FindEmbeddedResource;
    Ctx.Ui = &Ui;
    sim::SimModel m;
    // ChecksBeforeTheDeviceStopItUntouched sets a fresh model after each case and repeats this
    // value there; change both together.
    m.RestartTime = std::chrono::milliseconds(100);
    Dev = Bus->Plug(m);
  }
  void TearDown() override {
    Ctx.Link.UsbClose(false);
    std::filesystem::remove_all(m_Temp);
  }

  // The device as a front end shows it after a look at the bus.
  TDeviceData Shown() {
    // Index 0 is enough because SetUp plugs in a single device. The checks are EXPECT, since
    // ASSERT cannot be used in a function that returns a value; after a failure the partly filled
    // data is still returned.
    TDeviceData d;
    d.Idx = 0;
    EXPECT_EQ(Ctx.Link.UsbDescriptionByIndex(0, d.Name), FT_OK);
    EXPECT_EQ(Ctx.Link.UsbSerialByIndex(0, d.SN), FT_OK);
    EXPECT_TRUE(IdentifyDevice(Ctx, d));
    return d;
  }

  // Both device entries come from the same look at the bus, so the request is consistent until a
  // test alters it, as the case that sets BuildIsMobile to false does.
  TUpdateRequest Request() {
    const TDeviceData d = Shown();
    return TUpdateRequest{d, d, true, false};
  }

  // Puts the carried firmware on the device, which the matching verdicts depend on. A failed
  // ASSERT leaves only this function; the calling test goes on, already marked as failed.
  void Update() {
    THeadlessUpdateHost host(Ctx, &Stop, test::FastWatchClock());
    const TUpdateOutcome out = RunUpdateSequence(Ctx, host, Request());
    ASSERT_TRUE(out.Ok) << DescribeFailure(out);
    Ctx.Link.UsbClose(false);
  }

  // With compare set a good read ends in Matches or Differs, without it in Read. The request is
  // built before the log is cleared, so frames sent while looking at the device do not count as
  // part of the read. The stages are cleared as well, because Ui still holds those of an earlier
  // Update.
  TReadOutcome Read(bool compare) {
    const TUpdateRequest request = Request();
    Dev->ClearFrameLog();
    Ui.Stages.clear();
    THeadlessUpdateHost host(Ctx, &Stop, test::FastWatchClock());
    TReadOutcome out = RunReadSequence(Ctx, host, request, compare);
    Ctx.Link.UsbClose(false);
    return out;
  }

  std::shared_ptr<sim::SimBus> Bus = std::make_shared<sim::SimBus>();
  std::shared_ptr<sim::SimDevice> Dev;
  TContext Ctx;
  QuickUi Ui;
  std::atomic<bool> Stop{false};
  std::filesystem::path m_Temp;
};

TEST_F(VerifySequenceTest, FreshlyUpdatedDeviceMatchesAndIsLeftRunningUnchanged) {
  Update();
  const auto mainBefore = Dev->MainFlash();
  const auto auxBefore = Dev->AuxFlash();
  // The update restarts the device too, so the read's restarts are counted from here and not from
  // zero.
  const int restarts = Dev->Restarts();

  const TReadOutcome out = Read(true);
  ASSERT_TRUE(out.Steps.Ok) << DescribeReadOutcome(out);
  EXPECT_EQ(out.Main.Result, TReadResult::Matches);
  EXPECT_EQ(out.Aux.Result, TReadResult::Matches);
  EXPECT_EQ(DescribeReadOutcome(out), "main controller matches; auxiliary controller matches");
  // The digests of what was read are those of the carried images' programmed bytes.
  const TFirmwareInfo carried = CarriedFirmware();
  EXPECT_EQ(out.Main.Sha256, carried.Images[0].ProgrammedSha256);
  EXPECT_EQ(out.Aux.Sha256, carried.Images[1].ProgrammedSha256);
  EXPECT_EQ(out.Main.CarriedSha256, out.Main.Sha256);
  EXPECT_EQ(out.Main.First, carried.Images[0].First);
  EXPECT_EQ(out.Aux.Last, carried.Images[1].Last);

  // Both bootloaders were left by their restart and the device answered after each, at the same version.
  EXPECT_EQ(Dev->Restarts(), restarts + 2);
  // The list also holds the restarts of the update, so only its last two entries belong to this
  // read: first out of the main bootloader, then out of the auxiliary one.
  const auto from = Dev->RestartedFrom();
  EXPECT_EQ(std::vector<sim::SimMode>(from.end() - 2, from.end()),
            (std::vector<sim::SimMode>{sim::SimMode::MainBoot, sim::SimMode::AuxBoot}));
  EXPECT_EQ(Dev->Mode(), sim::SimMode::Normal);
  EXPECT_TRUE(out.BackAfterMain);
  EXPECT_TRUE(out.Steps.BackAfterAux);
  EXPECT_EQ(out.Steps.SwAfter, "V02.81");
  // Nothing was written or erased, in memory or on the wire.
  EXPECT_EQ(Dev->MainFlash(), mainBefore);
  EXPECT_EQ(Dev->AuxFlash(), auxBefore);
  const std::set<uint8_t> sent = Commands(Dev->FrameLog());
  // The set must match exactly: a command added to the read sequence fails here even if it changes
  // no memory. 17 is the block read and 38 the question to the auxiliary controller.
  EXPECT_EQ(sent, (std::set<uint8_t>{17, 22, 34, 37, 38, 41}));
  // A vector, so order and repeats count: the main controller is read and waited for before the
  // auxiliary one is probed.
  const std::vector<TUpdateStage> stages{TUpdateStage::Preparing,  TUpdateStage::Identifying,
                                         TUpdateStage::ReadingMain, TUpdateStage::WaitingMain,
                                         TUpdateStage::ProbingAux, TUpdateStage::ReadingAux,
                                         TUpdateStage::WaitingAux};
  EXPECT_EQ(Ui.Stages, stages);
  EXPECT_EQ(Ui.ProgressPosition(), 100);
}

TEST_F(VerifySequenceTest, EachFaultGivesItsVerdictAndTheDeviceIsRestarted) {
  Update();
  // 245760 bytes of the main range in 512-byte blocks: the auxiliary controller's first read is frame 480.
  constexpr int kFirstAuxRead = 480;
  // All cases share one device that was updated once. Each row arms one fault and gives the full
  // outcome expected from it, including what happens to the controller that has no fault.
  struct Case {
    const char* What;
    std::function<void(sim::SimFaults&)> Arm;
    TReadResult Main;
    TReadResult Aux;
    TUpdateStep Step;
    // 11 goes with bytes that differ and 10 with a read that got no or a wrong answer; failures
    // outside the comparison and the block reads have 0.
    uint8_t Code;
    // Command, address and size. A difference has no command: {-1, 0x20000, 1} is one byte at
    // 0x20000. A failed read names its block, {17, 0x3FE00, 512}, and a failed probe has no
    // address, {38, -1, 0}.
    TFailurePoint Where;
    // 2 when both bootloaders were entered and left, which includes a main controller that
    // differs, since the run then still reads the auxiliary one. 1 when the run ends after the
    // main controller's restart.
    int Restarts;  // restart commands obeyed
    const char* Says;
  };
  // The first main block asked for is the one at 0x3FE00, the last 512 bytes below 0x40000. That
  // is why a device silent to every read and a wrong address at block 0 both report this address.
  // The first auxiliary page is likewise at 0xFBC0, with 64 bytes.
  const Case cases[] = {
      {"main byte flipped", [](sim::SimFaults& f) { f.FlipMainFlashByte = 0x20000; }, TReadResult::Differs,
       TReadResult::Matches, TUpdateStep::VerifyMain, 11, {-1, 0x20000, 1}, 2,
       "main controller differs at 0x20000 (1 byte); auxiliary controller matches"},
      {"aux byte flipped", [](sim::SimFaults& f) { f.FlipAuxFlashByte = 0x100; }, TReadResult::Matches,
       TReadResult::Differs, TUpdateStep::VerifyAux, 11, {-1, 0x100, 1}, 2,
       "main controller matches; auxiliary controller differs at 0x00100 (1 byte)"},
      {"main reads unanswered", [](sim::SimFaults& f) { f.SilentCommands = {17}; }, TReadResult::ReadFailed,
       TReadResult::NotRead, TUpdateStep::VerifyMain, 10, {17, 0x3FE00, 512}, 1,
       "reading the main controller back failed: read back (17) got no or a wrong answer for the block at "
       "0x3FE00 (the device's result code 10)"},
      {"aux read unanswered",
       [](sim::SimFaults& f) {
         f.ReplyFaultCommand = 17;
         // Reads are counted from zero over both controllers: the main one takes 0 to 479, so 480
         // is the first auxiliary page. A change of the main range or of the block size moves this
         // number.
         f.ReplyFaultAtFrame = kFirstAuxRead;
         f.NoReply = true;
       },
       TReadResult::Matches, TReadResult::ReadFailed, TUpdateStep::VerifyAux, 10, {17, 0xFBC0, 64}, 2,
       "main controller matches; reading the auxiliary controller back failed: read back (17) got no or a wrong "
       "answer for the page at 0x0FBC0"},
      {"reply for another block", [](sim::SimFaults& f) { f.ReadWrongAddressAtBlock = 0; },
       TReadResult::ReadFailed, TReadResult::NotRead, TUpdateStep::VerifyMain, 10, {17, 0x3FE00, 512}, 1,
       "for the block at 0x3FE00"},
      {"auxiliary controller silent", [](sim::SimFaults& f) { f.AuxSilent = true; }, TReadResult::Matches,
       TReadResult::ReadFailed, TUpdateStep::ProbeAux, 0, {38, -1, 0}, 1,
       "main controller matches; the auxiliary controller did not answer (38)"},
      {"never back", [](sim::SimFaults& f) { f.NeverComesBack = true; }, TReadResult::Matches,
       TReadResult::NotRead, TUpdateStep::MainNotBack, 0, {}, 1,
       "main controller matches; did not come back within 12.5 s after restarting; the auxiliary controller was "
       "not touched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // Taken anew for each case, because the device and its restart counter live on through the
    // whole table.
    const int restarts = Dev->Restarts();
    // The request must be made before the fault is armed; otherwise the fault could already
    // disturb the identification and not the read under test.
    const TUpdateRequest request = Request();
    sim::SimFaults faults;
    c.Arm(faults);
    Dev->SetFaults(faults);
    Dev->ClearFrameLog();
    THeadlessUpdateHost host(Ctx, &Stop, test::FastWatchClock());
    const TReadOutcome out = RunReadSequence(Ctx, host, request, true);
    Ctx.Link.UsbClose(false);
    // Back to a healthy device before the checks, so that the next case can identify it and no
    // fault carries over.
    Dev->SetFaults({});

    EXPECT_FALSE(out.Steps.Ok);
    EXPECT_EQ(out.Main.Result, c.Main);
    EXPECT_EQ(out.Aux.Result, c.Aux);
    EXPECT_EQ(out.Steps.FailedStep, c.Step);
    EXPECT_EQ(out.Steps.Code, c.Code);
    EXPECT_EQ(out.Steps.Failure, c.Where);
    const std::string text = DescribeReadOutcome(out);
    EXPECT_NE(text.find(c.Says), std::string::npos) << text;
    // A bootloader once entered was always left again; no frame wrote or erased anything.
    EXPECT_EQ(Dev->Restarts(), restarts + c.Restarts);
    EXPECT_EQ(Dev->Mode(), sim::SimMode::Normal);
    // Only the absence of changing commands is checked here, not an exact set, because the
    // commands sent depend on where each fault ends the run.
    for (const uint8_t cmd : Commands(Dev->FrameLog())) EXPECT_FALSE(kChanging.contains(cmd)) << int{cmd};
    EXPECT_TRUE(test::HoldsImage(Dev->MainFlash(), "FW_32", 18));
    EXPECT_TRUE(test::HoldsImage(Dev->AuxFlash(), "FW_8", 9));
  }
}

// No Update runs here, so the restart counter is still zero and can be compared with 0 directly.
// Each case has to end before a bootloader is entered.
TEST_F(VerifySequenceTest, ChecksBeforeTheDeviceStopItUntouched) {
  struct Case {
    const char* What;
    // Change alters the request and Arm the device or the stop flag. Either may be empty, and
    // calling an empty std::function throws, hence the tests in the loop.
    std::function<void(TUpdateRequest&)> Change;
    std::function<void()> Arm;
    TUpdateStep Step;
    const char* Says;
  };
  const Case cases[] = {
      {"drained battery", {},
       [this] {
         auto m = Dev->Model();
         // 9 is the limit itself: the message asks for a charge above 9 %, so this level must
         // still be refused.
         m.Battery = 9;
         Dev->SetModel(m);
       },
       TUpdateStep::LowBattery, "battery at 9 %, too low to read the device (charge it above 9 %); nothing was read"},
      {"other variant chosen", [](TUpdateRequest& r) { r.BuildIsMobile = false; }, {}, TUpdateStep::WrongDevice,
       "nothing was read"},
      {"stop asked for", {}, [this] { Stop = true; }, TUpdateStep::Interrupted, "interrupted; nothing was read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TUpdateRequest request = Request();
    if (c.Change) c.Change(request);
    if (c.Arm) c.Arm();
    Dev->ClearFrameLog();
    THeadlessUpdateHost host(Ctx, &Stop, test::FastWatchClock());
    const TReadOutcome out = RunReadSequence(Ctx, host, request, true);
    Ctx.Link.UsbClose(false);
    EXPECT_EQ(out.Steps.FailedStep, c.Step);
    EXPECT_NE(DescribeReadOutcome(out).find(c.Says), std::string::npos) << DescribeReadOutcome(out);
    EXPECT_EQ(out.Main.Result, TReadResult::NotRead);
    // A wrong variant is found from the request without a single frame. The other two cases send
    // command 37 and nothing after it.
    EXPECT_EQ(Commands(Dev->FrameLog()), c.Step == TUpdateStep::WrongDevice ? std::set<uint8_t>{}
                                                                             : std::set<uint8_t>{37});
    EXPECT_EQ(Dev->Restarts(), 0);
    // The model and Stop outlive a case: a drained battery or a set stop flag would end the next
    // case for the wrong reason.
    sim::SimModel fresh;
    fresh.RestartTime = std::chrono::milliseconds(100);
    Dev->SetModel(fresh);
    Stop = false;
  }
}

// The read-back's bytes go through the HEX writer and come back through the program's own reader unchanged.
TEST_F(VerifySequenceTest, ReadBytesComeBackThroughTheHexReader) {
  Update();
  const TReadOutcome out = Read(false);
  ASSERT_TRUE(out.Steps.Ok) << DescribeReadOutcome(out);
  EXPECT_EQ(out.Main.Result, TReadResult::Read);
  EXPECT_EQ(out.Aux.Result, TReadResult::Read);
  EXPECT_EQ(DescribeReadOutcome(out), "main controller read; auxiliary controller read");
  // make_pair stores copies of both memories, so the reference taken in the loop and its iterators
  // stay valid.
  const auto flashes = std::make_pair(Dev->MainFlash(), Dev->AuxFlash());
  for (const bool aux : {false, true}) {
    SCOPED_TRACE(aux ? "auxiliary" : "main");
    const TControllerReadout& r = aux ? out.Aux : out.Main;
    const auto& flash = aux ? flashes.second : flashes.first;
    // Last is inclusive, hence the + 1. This is an ASSERT because the comparison below takes its
    // length from r.Bytes alone and would run on in the flash if the size were wrong.
    ASSERT_EQ(r.Bytes.size(), static_cast<std::size_t>(r.Last - r.First + 1));
    EXPECT_TRUE(std::equal(r.Bytes.begin(), r.Bytes.end(), flash.begin() + r.First));
    // Main bytes are written at kMainHexBase plus their offset, auxiliary bytes at the plain
    // offset. After reading, both must lie at r.First in the buffer, so the base must not show in
    // the position.
    const std::string hex = IntelHexText(r.Bytes, (aux ? 0u : kMainHexBase) + static_cast<uint32_t>(r.First));
    std::string error;
    EXPECT_TRUE(hextools::ValidateHexText(hex, 0x3FFFF, error)) << error;
    // A new context for each controller, so the buffer holds nothing from the other one when the
    // fill around the range is checked.
    TContext reader;
    SelectSensorType(reader, aux ? AuxImageRow : MainImageRow);
    ASSERT_TRUE(ReadHexText(reader, hex, 0x3FFFF, 1));
    EXPECT_TRUE(std::equal(r.Bytes.begin(), r.Bytes.end(), reader.LoadBuf.begin() + r.First));
    // Nothing outside the range: the reader's fill stays there.
    EXPECT_TRUE(std::all_of(reader.LoadBuf.begin(), reader.LoadBuf.begin() + r.First,
                            [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(reader.LoadBuf.begin() + r.Last + 1, reader.LoadBuf.end(),
                            [](uint8_t b) { return b == 0xFF; }));
  }
}

TEST(IntelHexText, RecordsStayWithinTheirSixtyFourKiBAndReadBack) {
  struct Case {
    const char* What;
    uint32_t Address;
    std::size_t Size;
    // The end record is always counted, so no data gives 1. Five bytes at 0x20 give 2, one data
    // record and the end, because an address below 64 KiB needs no linear address record.
    std::size_t Records;  // lines, linear address and end records included
  };
  // 0xFFF0 plus 16 ends exactly at 0x10000, so no second linear address is needed. From 0xFFF8, 20
  // bytes split into 8 up to the boundary, a linear address record, 12 bytes and the end: 4
  // records. The last case has a linear address, 6 bytes, another address, 65536 / 16 = 4096 full
  // records, a third address, the remaining 10 bytes and the end: 4102.
  const Case cases[] = {
      {"nothing", 0x100, 0, 1},
      {"one short record below 64 KiB", 0x20, 5, 2},
      {"a record's worth ending at a boundary", 0xFFF0, 16, 2},
      {"across the first boundary", 0xFFF8, 20, 1 + 1 + 1 + 1},
      {"main flash address, across two boundaries", kMainHexBase + 0xFFFA, 0x10010, 1 + 1 + 1 + 4096 + 1 + 1 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<uint8_t> bytes(c.Size);
    // As 7 is odd, the values repeat only after 256 bytes, so neighbouring 16-byte records differ
    // and swapping them would show.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    const std::string hex = IntelHexText(bytes, c.Address);
    EXPECT_EQ(static_cast<std::size_t>(std::count(hex.begin(), hex.end(), '\n')), c.Records) << hex.substr(0, 400);
    EXPECT_TRUE(hex.ends_with(":00000001FF\r\n"));
    std::string error;
    EXPECT_TRUE(hextools::ValidateHexText(hex, 0x7FFFF, error)) << error;
    // The main row reads only 0x8000.. linear addresses; an address below them is read with a plain row.
    TContext reader;
    SelectSensorType(reader, c.Address >= kMainHexBase ? MainImageRow : AuxImageRow);
    // A file with only the end record must be accepted as well; the comparison below then covers
    // zero bytes.
    ASSERT_TRUE(ReadHexText(reader, hex, 0x7FFFF, 1));
    // The position in the buffer is the address cut to the limit given to the reader, so the bits
    // above it fall away.
    const std::size_t at = c.Address & 0x7FFFFu;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), reader.LoadBuf.begin() + static_cast<std::ptrdiff_t>(at)));
  }
}

TEST(WriteFilesWhole, AllFilesOrNoneAndNeverAHalfFileUnderItsName) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "quentaris-files-whole";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::vector<TFileToWrite> files{{(dir / "a.hex").string(), "first\n"},
                                        {(dir / "b.hex").string(), std::string(200000, 'x')},
                                        {(dir / "c.json").string(), "{}\n"}};
  // The iterator also returns hidden entries, so a temporary file left behind makes the set differ
  // from After.
  auto names = [&] {
    std::set<std::string> seen;
    for (const auto& e : std::filesystem::directory_iterator(dir)) seen.insert(e.path().filename().string());
    return seen;
  };
  auto content = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // The cases build on one another and must stay in this order: the third replaces the c.json that
  // the second left behind, and the others start from a folder they or the test prepared.
  struct Case {
    const char* What;
    std::function<void()> Before;
    bool Overwrite;
    bool Ok;
    std::set<std::string> After;
    const char* Error;
    const char* Kept;  // what c.json still holds afterwards, when it stood in the way
  };
  const Case cases[] = {
      {"into an empty folder", {}, false, true, {"a.hex", "b.hex", "c.json"}, "", nullptr},
      {"a file exists and may not be replaced",
       [&] {
         std::filesystem::remove(dir / "a.hex");
         std::filesystem::remove(dir / "b.hex");
         // The stream is a temporary and is closed at the end of the statement, so the text is on
         // file before the call under test looks at it.
         std::ofstream(dir / "c.json") << "old\n";
       },
       false, false, {"c.json"}, "c.json exists already", "old\n"},
      {"replacing", {}, true, true, {"a.hex", "b.hex", "c.json"}, "", nullptr},
      {"a folder stands where the last file goes",
       [&] {
         // c.json is a regular file from the case before, so the folder is emptied first; the next
         // line then makes both it and the directory c.json. The obstacle is the last file, so
         // a.hex and b.hex must not remain either.
         std::filesystem::remove_all(dir);
         std::filesystem::create_directories(dir / "c.json");
       },
       true, false, {"c.json"}, "c.json: Is a directory", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    if (c.Before) c.Before();
    std::string error;
    EXPECT_EQ(WriteFilesWhole(files, c.Overwrite, error), c.Ok);
    // An empty Error is found in any text, so for the successful cases this line checks nothing
    // and the return value decides.
    EXPECT_NE(error.find(c.Error), std::string::npos) << error;
    // No temporary file is left, and the files of a failed call are gone again.
    EXPECT_EQ(names(), c.After);
    if (c.Kept != nullptr) {
      EXPECT_EQ(content(dir / "c.json"), c.Kept);
    }
    if (c.Ok) {
      for (const auto& f : files) {
        EXPECT_EQ(content(f.Path), f.Content);
      }
    }
  }
  std::filesystem::remove_all(dir);
}

// A folder holding an earlier read's three files, for the runs that replace them.
class ReplacedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder per test: CTest runs them side by side.
    m_Dir = std::filesystem::path(::testing::TempDir()) /
            (std::string("quentaris-files-replaced-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(m_Dir);
    // The text has no line end; Old() expects exactly these strings.
    for (const auto& f : Files()) std::ofstream(f.Path) << "old " << std::filesystem::path(f.Path).filename().string();
  }
  void TearDown() override { std::filesystem::remove_all(m_Dir); }

  // Built anew on each call, with the same paths in the same order. The index given to the hook of
  // WriteFilesWhole counts in this order.
  [[nodiscard]] std::vector<TFileToWrite> Files() const {
    return {{(m_Dir / "a.hex").string(), "new a\n"},
            {(m_Dir / "b.hex").string(), std::string(100000, 'b')},
            {(m_Dir / "c.json").string(), "{}\n"}};
  }
  // Name and content of everything in the folder, hidden files included, so one comparison with
  // Old() or New() also shows that nothing extra was left.
  [[nodiscard]] std::map<std::string, std::string> Folder() const {
    std::map<std::string, std::string> seen;
    for (const auto& e : std::filesystem::directory_iterator(m_Dir)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      seen[e.path().filename().string()] = s.str();
    }
    return seen;
  }
  [[nodiscard]] std::map<std::string, std::string> Old() const {
    return {{"a.hex", "old a.hex"}, {"b.hex", "old b.hex"}, {"c.json", "old c.json"}};
  }
  [[nodiscard]] std::map<std::string, std::string> New() const {
    std::map<std::string, std::string> m;
    for (const auto& f : Files()) m[std::filesystem::path(f.Path).filename().string()] = f.Content;
    return m;
  }

  std::filesystem::path m_Dir;
};

TEST_F(ReplacedFiles, AFailureInTheMiddlePutsTheOldSetBack) {
  for (std::size_t failing = 0; failing < 3; ++failing) {
    SCOPED_TRACE(failing);
    std::string error;
    // The hook is asked with each file's index, and false makes the call fail at that file. With
    // failing at 2, a.hex and b.hex have already had their turn and must get their old content
    // back.
    EXPECT_FALSE(WriteFilesWhole(Files(), true, error, [&](std::size_t i) { return i != failing; }));
    EXPECT_NE(error.find(Files()[failing].Path), std::string::npos) << error;
    EXPECT_EQ(Folder(), Old());
  }
  // The same folder must still take a normal run after three failed ones.
  std::string error;
  EXPECT_TRUE(WriteFilesWhole(Files(), true, error)) << error;
  EXPECT_EQ(Folder(), New());
}

// The process dies between two renames, as with kill -9 or a power cut: the folder then holds new files beside
// old ones and the run's hidden files; the next run there puts the old set back before it does anything.
TEST_F(ReplacedFiles, ARunKilledBetweenRenamesIsUndoneByTheNextOne) {
  for (std::size_t killedAt = 0; killedAt < 3; ++killedAt) {
    SCOPED_TRACE(killedAt);
    // The run needs a process of its own: SIGKILL cannot be caught, so no destructor or cleanup
    // code gets a chance to tidy up.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit and never return into the test, or it would run TearDown
    // and delete the folder the parent checks. If the hook never reached killedAt, it would exit
    // normally and the WIFSIGNALED check would fail.
    if (child == 0) {
      std::string error;
      WriteFilesWhole(Files(), true, error, [&](std::size_t i) {
        if (i == killedAt) ::raise(SIGKILL);
        return true;
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_GT(Folder().size(), 3u) << "the killed run left its hidden files";
    // The result is the number of runs undone: 1 for the killed one, and 0 on the second call
    // because nothing of it is left.
    EXPECT_EQ(RecoverInterruptedWrites(m_Dir.string()), 1);
    EXPECT_EQ(Folder(), Old());
    EXPECT_EQ(RecoverInterruptedWrites(m_Dir.string()), 0);
  }
  // Left as a killed run leaves it, the folder is put right by the next read into it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string error;
    WriteFilesWhole(Files(), true, error, [](std::size_t i) {
      if (i == 2) ::raise(SIGKILL);
      return true;
    });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::string error;
  // Recovery is not called here; the write itself has to clear up the killed run. New() would not
  // match if any hidden file remained.
  EXPECT_TRUE(WriteFilesWhole(Files(), true, error)) << error;
  EXPECT_EQ(Folder(), New());
}

TEST_F(ReplacedFiles, ARunStillGoingOnInTheFolderIsLeftAlone) {
  // Another process's run: its journal is locked for as long as that process lives.
  const auto journal = m_Dir / ".quentaris-write-0123456789abcdef";
  // Only the heading, with no files listed, so undoing this run later leaves the three old files
  // as they are.
  std::ofstream(journal) << "quentaris-write 1\n";
  // Opened before the fork so that parent and child share one open file. An flock belongs to that
  // open file, and the parent closes its descriptor below, so the lock then lasts just as long as
  // the child.
  const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::flock(fd, LOCK_EX);
    ::pause();
    ::_exit(0);
  }
  ::close(fd);
  // Until the holder has its lock, the run would count as dead; wait for it (the lock is seen from a new open).
  for (;;) {
    // A new open is a separate holder for flock, so the non-blocking attempt fails once the child
    // has the lock. If it succeeds, the child is not there yet; closing the probe gives the lock
    // back so the child can take it.
    const int probe = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
    const bool held = ::flock(probe, LOCK_EX | LOCK_NB) != 0;
    ::close(probe);
    if (held) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(RecoverInterruptedWrites(m_Dir.string()), 0);
  EXPECT_TRUE(std::filesystem::exists(journal));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The holder has been killed and waited for, so its descriptor is closed and the lock gone. The
  // same journal now counts as a dead run and is removed.
  EXPECT_EQ(RecoverInterruptedWrites(m_Dir.string()), 1);
  EXPECT_EQ(Folder(), Old());
}

TEST_F(ReplacedFiles, NewFilesGetWhatTheUmaskLeaves) {
  struct Case {
    mode_t Umask;
    mode_t Mode;
  };
  // The expected mode is 0666 without the umask's bits: 022 gives 0644, 077 gives 0600 and 002
  // gives 0664. The files already exist in every round, so a mode copied from the replaced file
  // would fail.
  for (const Case c : {Case{022, 0644}, Case{077, 0600}, Case{002, 0664}}) {
    SCOPED_TRACE(c.Umask);
    // The umask holds for the whole process. It is put back before the ASSERT, so a failed write
    // does not leave it changed for later tests.
    const mode_t before = ::umask(c.Umask);
    std::string error;
    const bool ok = WriteFilesWhole(Files(), true, error);
    ::umask(before);
    ASSERT_TRUE(ok) << error;
    for (const auto& f : Files()) {
      struct stat st {};
      ASSERT_EQ(stat(f.Path.c_str(), &st), 0);
      // The mask drops the file type bits that st_mode also carries.
      EXPECT_EQ(st.st_mode & 0777, c.Mode);
    }
  }
}

}  // namespace
}  // namespace quentaris
