// The update sequence on simulated devices: outcomes per step, the right-device rule, interruption.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "DevUtils.h"
#include "DeviceList.h"
#include "DeviceWords.h"
#include "HeadlessHost.h"
#include "HookedBackend.h"
#include "Resources.h"
#include "SimBus.h"
#include "UpdateRun.h"
#include "UpdateSequence.h"
#include "VerifySequence.h"

namespace quentaris {
namespace {

sim::SimModel Model(const std::string& usb, int32_t serial) {
  sim::SimModel m;
  m.UsbSerial = usb;
  m.SerialNo = serial;
  m.RestartTime = std::chrono::milliseconds(100);
  return m;
}

// The programming waits cost nothing here: the simulated device answers at once.
class QuickUi : public HeadlessUi {
 public:
  void WaitUntil(std::chrono::steady_clock::time_point /*deadline*/) override { ++ProcessCount; }
};

bool Erased(const std::vector<uint8_t>& flash) {
  return std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; });
}

class UpdateSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Temp = std::filesystem::path(::testing::TempDir()) /
             ("quentaris-seq-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(m_Temp);
    setenv("TEMP", m_Temp.c_str(), 1);
    Ctx.Link.SetBackend(Bus);
    Ctx.FindResource = FindEmbeddedResource;
    Ctx.Ui = &Ui;
  }
  void TearDown() override {
    Ctx.Link.UsbClose(false);
    std::filesystem::remove_all(m_Temp);
  }

  // The device as a front end shows it after a look at the bus.
  TDeviceData Shown(uint32_t idx) {
    TDeviceData d;
    d.Idx = static_cast<int32_t>(idx);
    EXPECT_EQ(Ctx.Link.UsbDescriptionByIndex(idx, d.Name), FT_OK);
    EXPECT_EQ(Ctx.Link.UsbSerialByIndex(idx, d.SN), FT_OK);
    EXPECT_TRUE(IdentifyDevice(Ctx, d));
    return d;
  }

  TUpdateOutcome Run(const TDeviceData& chosen, const TDeviceData& selected) {
    TUpdateRequest req;
    req.Chosen = chosen;
    req.Selected = selected;
    req.BuildIsMobile = true;
    THeadlessUpdateHost host(Ctx, &Stop, test::FastWatchClock());
    return RunUpdateSequence(Ctx, host, req);
  }

  std::shared_ptr<sim::SimBus> Bus = std::make_shared<sim::SimBus>();
  TContext Ctx;
  QuickUi Ui;
  std::atomic<bool> Stop{false};
  std::filesystem::path m_Temp;
};

TEST_F(UpdateSequenceTest, SuccessProgramsBothControllersInStageOrder) {
  auto dev = Bus->Plug(Model("QT000001", 100001));
  const TDeviceData d = Shown(0);
  const TUpdateOutcome out = Run(d, d);
  ASSERT_TRUE(out.Ok) << DescribeFailure(out);
  EXPECT_EQ(out.FailedStep, TUpdateStep::None);
  EXPECT_TRUE(test::HoldsImage(dev->MainFlash(), "FW_32", 18));
  EXPECT_TRUE(test::HoldsImage(dev->AuxFlash(), "FW_8", 9));
  EXPECT_TRUE(out.BackAfterAux);
  EXPECT_EQ(out.SwAfter, "V02.81");
  EXPECT_EQ(Ui.ProgressPosition(), 100);
  const std::vector<TUpdateStage> expected{
      TUpdateStage::Preparing,    TUpdateStage::Identifying, TUpdateStage::WritingMain,
      TUpdateStage::VerifyingMain, TUpdateStage::WaitingMain, TUpdateStage::ProbingAux,
      TUpdateStage::ErasingAux,   TUpdateStage::WritingAux,  TUpdateStage::VerifyingAux,
      TUpdateStage::WaitingAux};
  EXPECT_EQ(Ui.Stages, expected);
  // Both extracted images are gone.
  EXPECT_TRUE(std::filesystem::is_empty(m_Temp / "QUENTARIS"));
}

TEST_F(UpdateSequenceTest, AnotherDeviceAtTheChosenIndexIsNotTouched) {
  auto a = Bus->Plug(Model("QT000001", 100001));
  auto b = Bus->Plug(Model("QT000002", 100002));
  const TDeviceData chosen = Shown(0);
  Bus->Reverse();  // the chosen device's index now names B
  const TUpdateOutcome out = Run(chosen, chosen);
  EXPECT_FALSE(out.Ok);
  EXPECT_EQ(out.FailedStep, TUpdateStep::WrongDevice);
  for (const auto& dev : {a, b}) {
    EXPECT_TRUE(Erased(dev->MainFlash()));
    EXPECT_EQ(dev->Restarts(), 0);
  }
}

TEST_F(UpdateSequenceTest, SelectionRuleTable) {
  Bus->Plug(Model("QT000001", 100001));
  const TDeviceData chosen = Shown(0);
  struct Case {
    const char* What;
    std::function<void(TDeviceData&)> Change;
  };
  const Case cases[] = {
      {"other device serial", [](TDeviceData& d) { d.SNS = "100002"; }},
      {"other USB serial", [](TDeviceData& d) { d.SN = "QT000009"; }},
      {"other description", [](TDeviceData& d) { d.Name = "QUENTARIS TQ-650"; }},
      {"other variant", [](TDeviceData& d) { d.IsMobile = false; }},
  };
  for (const Case& c : cases) {
    TDeviceData selected = chosen;
    c.Change(selected);
    TUpdateRequest req{chosen, selected, true};
    EXPECT_FALSE(SelectedIsChosen(req)) << c.What;
  }
  EXPECT_TRUE(SelectedIsChosen(TUpdateRequest{chosen, chosen, true}));
  EXPECT_FALSE(SelectedIsChosen(TUpdateRequest{chosen, chosen, false}));
  EXPECT_FALSE(SelectedIsChosen(TUpdateRequest{std::nullopt, chosen, true}));
}

TEST_F(UpdateSequenceTest, LowBatteryAndInterruptionProgramNothing) {
  auto m = Model("QT000001", 100001);
  m.Battery = 9;
  auto dev = Bus->Plug(m);
  const TDeviceData d = Shown(0);
  TUpdateOutcome out = Run(d, d);
  EXPECT_EQ(out.FailedStep, TUpdateStep::LowBattery);
  EXPECT_EQ(out.Identified.Battery, 9);
  EXPECT_NE(DescribeFailure(out).find("battery at 9 %"), std::string::npos);

  m.Battery = 10;
  dev->SetModel(m);
  Stop = true;
  out = Run(d, d);
  EXPECT_EQ(out.FailedStep, TUpdateStep::Interrupted);
  EXPECT_TRUE(Erased(dev->MainFlash()));
  EXPECT_EQ(dev->Restarts(), 0);
}

TEST_F(UpdateSequenceTest, FailuresNameTheStepBlockAndCode) {
  auto dev = Bus->Plug(Model("QT000001", 100001));
  const TDeviceData d = Shown(0);
  sim::SimFaults f;
  f.FailStatusAtBlock = 2;
  dev->SetFaults(f);
  TUpdateOutcome out = Run(d, d);
  EXPECT_EQ(out.FailedStep, TUpdateStep::ProgramMain);
  EXPECT_EQ(out.Code, 7);
  EXPECT_EQ(out.Failure.Command, 19);
  EXPECT_GE(out.Failure.Address, 0);
  const std::string text = DescribeFailure(out);
  EXPECT_NE(text.find("write (19) got a wrong status for the block at 0x"), std::string::npos) << text;
  EXPECT_NE(text.find("(the device's result code 7)"), std::string::npos) << text;

  // The first device now sits in its bootloader; the second one gets a flash byte that reads back wrong.
  auto other = Bus->Plug(Model("QT000002", 100002));
  const TDeviceData d2 = Shown(1);
  sim::SimFaults flip;
  flip.FlipMainFlashByte = 0x12345;
  other->SetFaults(flip);
  out = Run(d2, d2);
  EXPECT_EQ(out.FailedStep, TUpdateStep::VerifyMain);
  EXPECT_EQ(out.Code, 11);
  EXPECT_EQ(out.Failure.Address, 0x12345);
  EXPECT_NE(DescribeFailure(out).find("found a difference at address 0x12345"), std::string::npos);
}

// The embedded image's text with the data byte at addr (linear address as the reader maps it) inverted. The
// checksum is left as it was: the reader does not look at it.
std::string WithByteChanged(std::string_view resource, uint32_t addr) {
  const auto res = FindEmbeddedResource(resource, ResTypeHex);
  std::string text(reinterpret_cast<const char*>(res->data()), res->size());
  auto hex = [&](std::size_t at, std::size_t n) {
    return static_cast<uint32_t>(std::stoul(text.substr(at, n), nullptr, 16));
  };
  uint32_t base = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t eol = std::min(text.find('\n', pos), text.size());
    const uint32_t n = hex(pos + 1, 2);
    const uint32_t type = hex(pos + 7, 2);
    if (type == 4) base = (hex(pos + 9, 4) * 65536u) & 0x7FFFFu;
    const uint32_t first = base + hex(pos + 3, 4);
    if (type == 0 && addr >= first && addr < first + n) {
      const std::size_t at = pos + 9 + 2 * static_cast<std::size_t>(addr - first);
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(~hex(at, 2) & 0xFF));
      text.replace(at, 2, digits);
      return text;
    }
    pos = eol + 1;
  }
  ADD_FAILURE() << resource << " has no data byte at " << addr;
  return text;
}

bool Sent(const std::vector<std::vector<uint8_t>>& frames, uint8_t command) {
  return std::any_of(frames.begin(), frames.end(), [&](const auto& f) { return f.size() > 3 && f[3] == command; });
}

// Before each controller is erased or written, the bytes about to be programmed are checked against the
// digest the build took: whatever else the load produced, that controller is not touched. Bytes of an image
// outside what a controller is programmed with are not programmed, so they do not count.
TEST_F(UpdateSequenceTest, OnlyTheCarriedBytesAreEverProgrammed) {
  struct Case {
    const char* What;
    std::string Main;  // text served as FW_32; empty: the embedded one
    std::string Aux;   // the same for FW_8
    sim::SimModel Device;
    TUpdateStep Step;
  };
  const auto res = FindEmbeddedResource(ResNameMainImage, ResTypeHex);
  const std::string mainText(reinterpret_cast<const char*>(res->data()), res->size());
  sim::SimModel otherType = Model("QT000006", 100006);
  otherType.Ty = 4;
  otherType.STy = 40;
  otherType.SwVer = 0x0505;  // a device type whose main range is 0x4000..0xFBFF
  const Case cases[] = {
      {"FW_32 with a byte changed in the main range", WithByteChanged("FW_32", 0x4100), "",
       Model("QT000001", 100001), TUpdateStep::LoadMain},
      {"FW_32 with the last byte changed", WithByteChanged("FW_32", 0x3FFFF), "", Model("QT000002", 100002),
       TUpdateStep::LoadMain},
      {"FW_8 holding FW_32's image", "", mainText, Model("QT000003", 100003), TUpdateStep::LoadAux},
      {"FW_8 with its first byte changed", "", WithByteChanged("FW_8", 0), Model("QT000004", 100004),
       TUpdateStep::LoadAux},
      {"FW_32 changed below the main range only", WithByteChanged("FW_32", 0x3FFF), "",
       Model("QT000005", 100005), TUpdateStep::None},
      {"FW_8 changed above the auxiliary range only", "", WithByteChanged("FW_8", 0xFC00),
       Model("QT000007", 100007), TUpdateStep::None},
      {"the identified device type programs another main range", "", "", otherType, TUpdateStep::LoadMain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    auto dev = Bus->Plug(c.Device);
    const TDeviceData d = Shown(static_cast<uint32_t>(Bus->Devices().size() - 1));
    Ctx.FindResource = [&c](std::string_view name, std::string_view type) -> std::optional<std::span<const uint8_t>> {
      const std::string& text = name == ResNameMainImage ? c.Main : c.Aux;
      if (text.empty()) return FindEmbeddedResource(name, type);
      return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    dev->ClearFrameLog();
    const TUpdateOutcome out = Run(d, d);
    Ctx.Link.UsbClose(false);
    EXPECT_EQ(out.FailedStep, c.Step) << DescribeFailure(out);
    const auto frames = dev->FrameLog();
    switch (c.Step) {
      case TUpdateStep::LoadMain:
        // Identified, and then not one bootloader command: nothing erased, written or restarted.
        EXPECT_TRUE(Sent(frames, 37));
        for (const int cmd : {34, 41, 17, 18, 19, 20, 22, 23, 24, 25}) {
          EXPECT_FALSE(Sent(frames, static_cast<uint8_t>(cmd))) << cmd;
        }
        EXPECT_TRUE(Erased(dev->MainFlash()));
        EXPECT_EQ(dev->Restarts(), 0);
        break;
      case TUpdateStep::LoadAux:
        // The main controller has its image; the auxiliary one was probed and then left alone: its
        // bootloader never opened, so no page was erased or written.
        EXPECT_TRUE(test::HoldsImage(dev->MainFlash(), "FW_32", 18));
        EXPECT_TRUE(Sent(frames, 38));
        EXPECT_FALSE(Sent(frames, 41));
        EXPECT_FALSE(Sent(frames, 20));
        EXPECT_TRUE(Erased(dev->AuxFlash()));
        EXPECT_EQ(dev->Restarts(), 1);
        break;
      default:
        EXPECT_TRUE(out.Ok);
        EXPECT_TRUE(test::HoldsImage(dev->MainFlash(), "FW_32", 18));
        EXPECT_TRUE(test::HoldsImage(dev->AuxFlash(), "FW_8", 9));
        break;
    }
  }
  // No load left its file behind, whatever became of it.
  EXPECT_TRUE(std::filesystem::is_empty(m_Temp / "QUENTARIS"));
}

// The version the program carries, as the build strings hold it.
std::u16string CarriedVersion() {
  std::vector<std::u16string> build;
  EXPECT_TRUE(ReadBuildStrings(build));
  return build.size() > 1 ? build[1] : std::u16string();
}

TEST_F(UpdateSequenceTest, AnotherVersionAfterTheLastRestartIsAFailure) {
  auto m = Model("QT000001", 100001);
  m.SwVerAfterUpdate = m.SwVer;  // programmed and verified, yet still reports V02.80
  auto dev = Bus->Plug(m);
  const TDeviceData d = Shown(0);
  TUpdateRequest req{d, d, true};
  req.ExpectedVersion = CarriedVersion();
  THeadlessUpdateHost host(Ctx, &Stop, test::FastWatchClock());
  const TUpdateOutcome out = RunUpdateSequence(Ctx, host, req);
  EXPECT_FALSE(out.Ok);
  EXPECT_EQ(out.FailedStep, TUpdateStep::VersionAfter);
  EXPECT_TRUE(out.MainTouched);
  EXPECT_TRUE(out.BackAfterAux);
  EXPECT_EQ(out.SwAfter, "V02.80");
  EXPECT_TRUE(test::HoldsImage(dev->AuxFlash(), "FW_8", 9));
  const std::string text = DescribeFailure(out);
  EXPECT_NE(text.find("the device reports V2.80 instead of the version just programmed"), std::string::npos)
      << text;

  // A front end that names no expected version (the window) is not judged on it.
  Ctx.Link.UsbClose(false);
  const TDeviceData again = Shown(0);
  const TUpdateOutcome unjudged = Run(again, again);
  EXPECT_TRUE(unjudged.Ok) << DescribeFailure(unjudged);
  EXPECT_EQ(unjudged.SwAfter, "V02.80");
}

// Runs the watch as the headless host does; before and after each watch the test may act (call 1: after
// the main controller, call 2: after the auxiliary controller).
class HookedHost : public IUpdateHost {
 public:
  HookedHost(TContext& ctx, const std::atomic<bool>* stop) : m_Inner(ctx, stop, test::FastWatchClock()) {}
  std::function<void(int call)> BeforeWatch;
  std::function<void(int call)> AfterWatch;
  int32_t WatchForReturn(const TDeviceData& target, uint32_t waitMs, TDeviceData* found) override {
    ++m_Calls;
    if (BeforeWatch) BeforeWatch(m_Calls);
    const int32_t idx = m_Inner.WatchForReturn(target, waitMs, found);
    if (AfterWatch) AfterWatch(m_Calls);
    return idx;
  }
  [[nodiscard]] bool StopRequested() override { return m_Inner.StopRequested(); }

 private:
  THeadlessUpdateHost m_Inner;
  int m_Calls = 0;
};

TEST_F(UpdateSequenceTest, AnExceptionEndsTheUpdateAtItsStep) {
  struct Case {
    const char* What;
    // Arms the fault: the backend's write hook and the host's watch hooks.
    std::function<void(test::HookedBackend&, HookedHost&)> Arm;
    TUpdateStep Step;
    bool Ok;
    bool MainTouched;
    const char* Says;
  };
  const Case cases[] = {
      {"first frame of identification",
       [](test::HookedBackend& b, HookedHost&) { b.ThrowOnWrite = [] { return true; }; }, TUpdateStep::Identify,
       false, false, "identifying the device"},
      {"in the middle of the main controller",
       [](test::HookedBackend& b, HookedHost&) {
         b.ThrowOnWrite = [&b] { return b.Writes() >= 60; };
       },
       TUpdateStep::ProgramMain, false, true, "programming the main controller"},
      {"first frame after the restart",
       [](test::HookedBackend& b, HookedHost& h) {
         auto armed = std::make_shared<std::atomic<bool>>(false);
         b.ThrowOnWrite = [armed] { return armed->load(); };
         h.AfterWatch = [armed](int call) { *armed = call == 1; };
       },
       TUpdateStep::ProbeAux, false, true, "checking the auxiliary controller"},
      {"in the middle of the auxiliary controller",
       [](test::HookedBackend& b, HookedHost& h) {
         auto from = std::make_shared<std::atomic<int>>(-1);
         b.ThrowOnWrite = [from, &b] { return *from >= 0 && b.Writes() >= *from + 40; };
         h.AfterWatch = [from, &b](int call) {
           if (call == 1) *from = b.Writes();
         };
       },
       TUpdateStep::ProgramAux, false, true, "programming the auxiliary controller"},
      {"during the last wait",
       [](test::HookedBackend&, HookedHost& h) {
         h.BeforeWatch = [](int call) {
           if (call == 2) throw std::runtime_error("no thread (test)");
         };
       },
       TUpdateStep::None, true, true, "waiting for the device to restart after the update"},
  };
  int k = 0;
  for (const Case& c : cases) {
    ++k;
    auto dev = Bus->Plug(Model("QT00000" + std::to_string(k), 100000 + k));
    Ctx.Link.SetBackend(Bus);
    const TDeviceData d = Shown(0);
    Ctx.Link.UsbClose(false);
    auto hooked = std::make_shared<test::HookedBackend>(Bus);
    HookedHost host(Ctx, &Stop);
    c.Arm(*hooked, host);
    Ctx.Link.SetBackend(hooked);
    const TUpdateOutcome out = RunUpdateSequenceCatching(Ctx, host, TUpdateRequest{d, d, true});
    Ctx.Link.UsbClose(false);
    EXPECT_EQ(out.Ok, c.Ok) << c.What << ": " << DescribeFailure(out);
    EXPECT_EQ(out.FailedStep, c.Step) << c.What << ": " << DescribeFailure(out);
    EXPECT_EQ(out.MainTouched, c.MainTouched) << c.What;
    EXPECT_NE(out.Error.find("(test)"), std::string::npos) << c.What;
    const std::string text = DescribeFailure(out);
    EXPECT_NE(text.find(std::string("unexpected error while ") + c.Says), std::string::npos) << c.What << ": " << text;
    if (c.Ok) {
      EXPECT_FALSE(out.BackAfterAux) << c.What;
      EXPECT_TRUE(test::HoldsImage(dev->AuxFlash(), "FW_8", 9)) << c.What;
    }
    if (!c.MainTouched) {
      EXPECT_TRUE(Erased(dev->MainFlash())) << c.What;
    }
    Bus->Unplug(dev);
  }
  // Without the catching form the exception goes on to the caller, as the window expects.
  auto dev = Bus->Plug(Model("QT000009", 100009));
  Ctx.Link.SetBackend(Bus);
  const TDeviceData d = Shown(0);
  Ctx.Link.UsbClose(false);
  auto hooked = std::make_shared<test::HookedBackend>(Bus);
  hooked->ThrowOnWrite = [] { return true; };
  Ctx.Link.SetBackend(hooked);
  HookedHost host(Ctx, &Stop);
  EXPECT_THROW((void)RunUpdateSequence(Ctx, host, TUpdateRequest{d, d, true}), std::runtime_error);
  EXPECT_TRUE(Erased(dev->MainFlash()));
}

// A device this user may not open: the listing names it apart, with what is known of it, and an update of it
// fails at the open, before anything is sent, saying why and what to do.
TEST_F(UpdateSequenceTest, DeviceWithoutAccessIsListedApartAndItsUpdateNamesTheFix) {
  Bus->Plug(Model("QT000001", 100001));
  auto dev = Bus->Plug(Model("QT000002", 100002));
  Bus->PlugForeign("FT232R USB UART", "FOREIGN");
  const TDeviceData shown = Shown(1);
  Bus->SetNoAccess("QT000002", true);
  Bus->SetNoAccess("FOREIGN", true);

  std::vector<TListedDevice> listed;
  std::vector<TListedDevice> noAccess;
  ASSERT_TRUE(ListDevices(Ctx, listed, noAccess));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Data.SN, "QT000001");
  EXPECT_TRUE(listed[0].Identified);
  ASSERT_EQ(noAccess.size(), 1u);
  EXPECT_TRUE(noAccess[0].NoAccess);
  EXPECT_FALSE(noAccess[0].Identified);
  EXPECT_EQ(noAccess[0].Data.Idx, 1);
  EXPECT_EQ(NoAccessDeviceText(noAccess[0].Entry), "0403:6001 on bus 1 port 1.2, \"QUENTARIS TQ\" QT000002");

  dev->ClearFrameLog();
  for (const bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "following the device" : "at its index");
    TUpdateRequest req;
    req.Chosen = shown;
    req.Selected = shown;
    req.BuildIsMobile = true;
    req.FollowIndex = follow;
    THeadlessUpdateHost host(Ctx, &Stop, test::FastWatchClock());
    const TUpdateOutcome out = RunUpdateSequence(Ctx, host, req);
    EXPECT_EQ(out.FailedStep, TUpdateStep::Identify);
    EXPECT_TRUE(out.NoAccess);
    const std::string text = DescribeFailure(out);
    for (const char* part : {"no access", "nothing was programmed", "70-quentaris.rules", "docs/real-device.md"}) {
      EXPECT_NE(text.find(part), std::string::npos) << part << " in: " << text;
    }
  }
  EXPECT_TRUE(dev->FrameLog().empty());
  EXPECT_TRUE(Erased(dev->MainFlash()));

  // The same device once the rights are there: nothing of the refusal is left over.
  Bus->SetNoAccess("QT000002", false);
  const TUpdateOutcome out = Run(shown, shown);
  EXPECT_TRUE(out.Ok) << DescribeFailure(out);
  EXPECT_FALSE(out.NoAccess);
}

// The watch's time runs `speed` times faster than its real sleeps; the devices' restarts take real time.
TClockSleep WatchClock(int speed) {
  auto extra = std::make_shared<std::atomic<int64_t>>(0);
  return TClockSleep{
      [extra] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(extra->load()); },
      [extra, speed](std::chrono::milliseconds d) {
        const auto real = d / speed;
        std::this_thread::sleep_for(real);
        *extra += (d - real).count();
      }};
}

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 0);
}

// Parallel jobs on one bus, as `quentaris-cli update --all --jobs N` runs them: every restart takes a device
// off the list and back, which moves the other devices' indexes at any moment of another job's look-ups and
// opens, and a foreign chip comes and goes besides. A job may fail only for a reason of its own device, and
// no device here has one. QUENTARIS_PARALLEL_ROUNDS sets the rounds (the test command runs a few, fewer under
// the sanitizers).
TEST_F(UpdateSequenceTest, ParallelJobsWithFastRestartsFailOnlyForTheirOwnDevice) {
  constexpr int kDevices = 6;
  const uint64_t rounds = EnvNumber("QUENTARIS_PARALLEL_ROUNDS", QUENTARIS_PARALLEL_DEFAULT_ROUNDS);
  std::vector<std::shared_ptr<sim::SimDevice>> devices;
  std::vector<TDeviceData> shown;
  for (int k = 0; k < kDevices; ++k) {
    auto m = Model("QT00000" + std::to_string(k + 1), 100001 + k);
    m.RestartTime = std::chrono::milliseconds(3 + 7 * k);  // restarts overlap the others' steps
    devices.push_back(Bus->Plug(m));
    shown.push_back(Shown(static_cast<uint32_t>(k)));
  }
  std::atomic<bool> done{false};
  // Another chip plugged and unplugged without pause in front of all of them: every index moves.
  std::thread churn([&] {
    while (!done) {
      auto other = std::make_shared<sim::SimDevice>(Model("QT000099", 199999));
      Bus->Plug(other);
      Bus->Reverse();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      Bus->Unplug(other);
      Bus->Reverse();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::string> failures;
  for (uint64_t round = 0; round < rounds; ++round) {
    std::vector<TUpdateOutcome> outcomes(kDevices);
    std::vector<std::thread> jobs;
    jobs.reserve(kDevices);
    for (int k = 0; k < kDevices; ++k) {
      jobs.emplace_back([&, k] {
        TContext ctx;
        ctx.Link.SetBackend(Bus);
        ctx.Link.ReportSwitch = false;
        ctx.FindResource = FindEmbeddedResource;
        QuickUi ui;
        ctx.Ui = &ui;
        TUpdateRequest req;
        req.Chosen = shown[static_cast<std::size_t>(k)];
        req.Selected = req.Chosen;
        req.BuildIsMobile = true;
        req.FollowIndex = true;
        THeadlessUpdateHost host(ctx, nullptr, WatchClock(50));
        outcomes[static_cast<std::size_t>(k)] = RunUpdateSequence(ctx, host, req);
        ctx.Link.UsbClose(false);
      });
    }
    for (auto& j : jobs) j.join();
    for (int k = 0; k < kDevices; ++k) {
      const auto& o = outcomes[static_cast<std::size_t>(k)];
      if (!o.Ok) {
        failures.push_back("round " + std::to_string(round) + " device " + std::to_string(k) + ": " +
                           StepName(o.FailedStep) + ": " + DescribeFailure(o));
      }
    }
  }
  done = true;
  churn.join();
  for (const auto& f : failures) ADD_FAILURE() << f;
  for (const auto& dev : devices) {
    EXPECT_TRUE(test::HoldsImage(dev->MainFlash(), "FW_32", 18));
    EXPECT_TRUE(test::HoldsImage(dev->AuxFlash(), "FW_8", 9));
    EXPECT_EQ(dev->Restarts(), static_cast<int>(2 * rounds));
  }
}

}  // namespace
}  // namespace quentaris

namespace quentaris {
namespace {

// Two devices whose adapters share one USB serial number (cloned chip EEPROMs): the driver's order changes
// around the first restart. Whatever the order, the auxiliary controller programmed is the chosen device's,
// or nothing more is sent and the failure names the device that answered.
TEST_F(UpdateSequenceTest, AfterEachRestartTheSameDeviceOrNothingMore) {
  struct Case {
    const char* What;
    std::function<void(sim::SimBus&, sim::SimDevice& chosen, HookedHost&)> Arm;
    bool Ok;
    bool AuxProgrammed;  // the chosen device's auxiliary controller holds the image
  };
  const Case cases[] = {
      {"order reversed while the main controller restarts",
       [](sim::SimBus& bus, sim::SimDevice&, HookedHost& h) {
         h.BeforeWatch = [&bus](int call) {
           if (call == 1) bus.Reverse();
         };
       },
       true, true},
      {"order reversed between the watch and the next stage",
       [](sim::SimBus& bus, sim::SimDevice&, HookedHost& h) {
         h.AfterWatch = [&bus](int call) {
           if (call == 1) bus.Reverse();
         };
       },
       false, false},
      {"back after the last restart as the other variant",
       [](sim::SimBus&, sim::SimDevice& chosen, HookedHost& h) {
         h.BeforeWatch = [&chosen](int call) {
           if (call != 2) return;
           sim::SimModel m = chosen.Model();
           m.MobileFlag = 0;
           chosen.SetModel(m);
         };
       },
       false, true},
  };
  for (const bool follow : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.What) + (follow ? ", following the device" : ", at its index"));
      for (const auto& d : Bus->Devices()) Bus->Unplug(d);
      auto chosen = Bus->Plug(Model("QT000001", 100001));
      auto twin = Bus->Plug(Model("QT000001", 100002));
      const TDeviceData d = Shown(0);
      Ctx.Link.UsbClose(false);
      twin->ClearFrameLog();
      HookedHost host(Ctx, &Stop);
      c.Arm(*Bus, *chosen, host);
      TUpdateRequest req{d, d, true};
      req.FollowIndex = follow;
      const TUpdateOutcome out = RunUpdateSequence(Ctx, host, req);
      Ctx.Link.UsbClose(false);
      EXPECT_EQ(out.Ok, c.Ok) << DescribeFailure(out);
      EXPECT_TRUE(test::HoldsImage(chosen->MainFlash(), "FW_32", 18));
      EXPECT_EQ(test::HoldsImage(chosen->AuxFlash(), "FW_8", 9), c.AuxProgrammed);
      // The twin was at most asked who it is: no bootloader, probe, erase, write or restart reached it.
      for (const auto& f : twin->FrameLog()) EXPECT_TRUE(f[3] == 37 || f[3] == 113) << int{f[3]};
      EXPECT_TRUE(Erased(twin->MainFlash()));
      EXPECT_TRUE(Erased(twin->AuxFlash()));
      EXPECT_EQ(twin->Restarts(), 0);
      if (c.Ok) continue;
      EXPECT_EQ(out.FailedStep, TUpdateStep::WrongDevice);
      EXPECT_TRUE(out.OtherAfterRestart);
      EXPECT_TRUE(out.MainTouched);
      const std::string text = DescribeFailure(out);
      const char* answered = c.AuxProgrammed ? "answered as serial number 100001 (TQ-650), not as serial number "
                                               "100001 (TQ); nothing more was sent to it; both controllers"
                                             : "answered as serial number 100002 (TQ), not as serial number "
                                               "100001 (TQ); nothing more was sent to it; the auxiliary "
                                               "controller was not touched";
      EXPECT_NE(text.find(answered), std::string::npos) << text;
    }
  }
}

// A device that answers with another serial number after a restart: the failure names what answered (not a
// device that did not come back), and the command after it reaches the device by its USB serial number.
TEST_F(UpdateSequenceTest, AnotherSerialNumberAfterARestartIsNamedAndReachedByItsAdapter) {
  for (const int call : {1, 2}) {
    SCOPED_TRACE(call == 1 ? "after the main restart" : "after the last restart");
    for (const auto& d : Bus->Devices()) Bus->Unplug(d);
    auto dev = Bus->Plug(Model("QT000001", 100001));
    const TDeviceData d = Shown(0);
    Ctx.Link.UsbClose(false);
    HookedHost host(Ctx, &Stop);
    host.BeforeWatch = [&](int k) {
      if (k != call) return;
      sim::SimModel m = dev->Model();
      m.SerialNo = 100009;
      dev->SetModel(m);
    };
    const TUpdateOutcome out = RunUpdateSequence(Ctx, host, TUpdateRequest{d, d, true});
    Ctx.Link.UsbClose(false);
    EXPECT_FALSE(out.Ok);
    EXPECT_EQ(out.FailedStep, TUpdateStep::WrongDevice);
    EXPECT_TRUE(out.OtherAfterRestart);
    EXPECT_EQ(out.AnsweredAs.SNS, "100009");
    EXPECT_EQ(out.BackAfterAux, call == 2);
    EXPECT_EQ(test::HoldsImage(dev->AuxFlash(), "FW_8", 9), call == 2);
    const std::string text = DescribeFailure(out);
    EXPECT_NE(text.find("answered as serial number 100009 (TQ), not as serial number 100001 (TQ)"), std::string::npos)
        << text;
    TListedDevice listed;
    listed.Data = d;
    listed.Identified = true;
    const std::string after = StateAfter(out, listed, u"V2.81");
    EXPECT_NE(after.find(call == 1 ? "update --usb-serial QT000001`" : "verify --usb-serial QT000001`"),
              std::string::npos)
        << after;
  }
}

}  // namespace
}  // namespace quentaris

namespace quentaris {
namespace {

// A device held in a bootloader, as a front end chooses it: by its USB strings, with the variant its
// description names, and the bootloader the probe found.
TUpdateRequest FromBootloader(UsbLink& link, uint32_t idx, TBootloader found) {
  TDeviceData d;
  d.Idx = static_cast<int32_t>(idx);
  EXPECT_EQ(link.UsbDescriptionByIndex(idx, d.Name), FT_OK);
  EXPECT_EQ(link.UsbSerialByIndex(idx, d.SN), FT_OK);
  d.IsMobile = VariantOfDescription(d.Name).value_or(true);
  TUpdateRequest req{d, d, true};
  req.FollowIndex = true;
  req.FromBootloader = found;
  return req;
}

// Held in either bootloader after a cut update: found by reads, finished from there, and only once the
// device has told its serial number and variant does anything reach the next controller.
TEST_F(UpdateSequenceTest, DeviceHeldInABootloaderIsFinishedFromThere) {
  struct Case {
    const char* What;
    int FailAtBlock;          // the erase/write frame the cut update failed at
    TBootloader Held;         // where that left the device
    uint8_t MobileAfter;      // what its firmware says after the restart
    bool Ok;
    bool IgnoresEntry = false;  // its auxiliary bootloader does not answer 41 again
  };
  const Case cases[] = {
      {"main write cut", 3, TBootloader::Main, 1, true},
      {"auxiliary erase cut", 480 + 5, TBootloader::Aux, 1, true},
      {"auxiliary erase cut, its bootloader silent to the entry", 480 + 5, TBootloader::Aux, 1, true, true},
      {"a later auxiliary block cut, its bootloader silent to the entry", 480 + 64 + 7, TBootloader::Aux, 1, true, true},
      {"main write cut, identifies as the other variant", 3, TBootloader::Main, 0, false},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    for (const auto& d : Bus->Devices()) Bus->Unplug(d);
    ++k;
    auto dev = Bus->Plug(Model("QT00000" + std::to_string(k), 100000 + k));
    const TDeviceData shown = Shown(0);
    Ctx.Link.UsbClose(false);
    sim::SimFaults f;
    f.FailStatusAtBlock = c.FailAtBlock;
    dev->SetFaults(f);
    ASSERT_FALSE(Run(shown, shown).Ok);
    Ctx.Link.UsbClose(false);
    sim::SimFaults after;
    after.AuxBootIgnoresEntry = c.IgnoresEntry;
    dev->SetFaults(after);
    // Switched off and on, a device with a cut main write starts in its main bootloader; one with a cut
    // auxiliary erase would start its main firmware, so it is left in the auxiliary bootloader as it is.
    if (c.Held == TBootloader::Main) dev->PowerCycle();

    // Identification goes unanswered; a read finds the bootloader, and the listing says so.
    TDeviceData probe = shown;
    EXPECT_FALSE(IdentifyDevice(Ctx, probe));
    EXPECT_EQ(ProbeBootloaderAt(Ctx, 0), c.Held);
    std::vector<TListedDevice> listed;
    ASSERT_TRUE(ListDevices(Ctx, listed));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].Identified);
    EXPECT_EQ(listed[0].Bootloader, c.Held);
    EXPECT_EQ(FirmwareStatusText(listed[0], u"V2.81"), "incomplete");

    sim::SimModel m = dev->Model();
    m.MobileFlag = c.MobileAfter;
    dev->SetModel(m);
    const int restarts = dev->Restarts();
    THeadlessUpdateHost host(Ctx, &Stop, test::FastWatchClock());
    const TUpdateOutcome out = RunUpdateSequence(Ctx, host, FromBootloader(Ctx.Link, 0, c.Held));
    Ctx.Link.UsbClose(false);
    EXPECT_EQ(out.Ok, c.Ok) << DescribeFailure(out);
    EXPECT_EQ(out.FromBootloader, c.Held);
    EXPECT_TRUE(test::HoldsImage(dev->MainFlash(), "FW_32", 18));
    EXPECT_EQ(test::HoldsImage(dev->AuxFlash(), "FW_8", 9), c.Ok);
    if (c.Ok) {
      // The serial number learned after the restart is the one a record gets.
      EXPECT_EQ(out.Identified.SNS, std::to_string(100000 + k));
      EXPECT_EQ(out.SwAfter, "V02.81");
      // From the auxiliary bootloader only that controller was programmed: one restart.
      EXPECT_EQ(dev->Restarts() - restarts, c.Held == TBootloader::Aux ? 1 : 2);
      continue;
    }
    // Restarted once after the main controller, and then stopped: the auxiliary controller was not reached.
    EXPECT_EQ(out.FailedStep, TUpdateStep::WrongDevice);
    EXPECT_TRUE(out.OtherAfterRestart);
    EXPECT_EQ(dev->Restarts() - restarts, 1);
    const std::string text = DescribeFailure(out);
    EXPECT_NE(text.find("answered as serial number " + std::to_string(100000 + k) + " (TQ-650)"), std::string::npos)
        << text;
  }
}

// The attempt cannot be put on record: nothing is sent that changes a controller, whether the update starts
// from the device's firmware or finishes it from its auxiliary bootloader.
TEST_F(UpdateSequenceTest, NothingChangesWithoutTheAttemptsRecord) {
  for (const bool fromAux : {false, true}) {
    SCOPED_TRACE(fromAux ? "from the auxiliary bootloader" : "from the firmware");
    for (const auto& d : Bus->Devices()) Bus->Unplug(d);
    auto dev = Bus->Plug(Model("QT000001", 100001));
    const TDeviceData shown = Shown(0);
    Ctx.Link.UsbClose(false);
    TUpdateRequest req;
    req.Chosen = shown;
    req.Selected = shown;
    req.BuildIsMobile = true;
    if (fromAux) {
      sim::SimFaults f;
      f.FailStatusAtBlock = 480 + 5;  // a cut auxiliary erase leaves the device in that bootloader
      dev->SetFaults(f);
      ASSERT_FALSE(Run(shown, shown).Ok);
      Ctx.Link.UsbClose(false);
      dev->SetFaults({});
      req = FromBootloader(Ctx.Link, 0, TBootloader::Aux);
    }
    const auto main = dev->MainFlash();
    const auto aux = dev->AuxFlash();
    const int restarts = dev->Restarts();
    int asked = 0;
    req.BeforeFirstChange = [&](const TUpdateOutcome&, std::string& why) {
      ++asked;
      why = "history.sqlite3: database is locked";
      return false;
    };
    THeadlessUpdateHost host(Ctx, &Stop, test::FastWatchClock());
    const TUpdateOutcome out = RunUpdateSequence(Ctx, host, req);
    Ctx.Link.UsbClose(false);
    EXPECT_FALSE(out.Ok);
    EXPECT_EQ(out.FailedStep, TUpdateStep::Record);
    EXPECT_EQ(asked, 1);
    // A device held in a bootloader was half-updated before; this run added nothing to that.
    EXPECT_EQ(out.MainTouched, fromAux);
    if (fromAux) {
      TListedDevice held;
      held.Data = shown;
      held.Bootloader = TBootloader::Aux;
      const std::string after = StateAfter(out, held, u"V2.81");
      EXPECT_NE(after.find("still in its auxiliary controller's bootloader"), std::string::npos) << after;
    }
    EXPECT_EQ(out.RecordError, "history.sqlite3: database is locked");
    EXPECT_NE(DescribeFailure(out).find("nothing was programmed"), std::string::npos) << DescribeFailure(out);
    EXPECT_EQ(dev->MainFlash(), main);
    EXPECT_EQ(dev->AuxFlash(), aux);
    EXPECT_EQ(dev->Restarts(), restarts);
  }
}

// Before anything is sent but reads: the device must still be in the bootloader it was found in, and its
// USB strings must name this build's variant and no other listed device.
TEST_F(UpdateSequenceTest, FromABootloaderOnlyAfterItsStringsAndReadsSaySo) {
  struct Case {
    const char* What;
    std::function<void(TUpdateRequest&)> Change;
    bool Twin;  // another device with the same USB strings is listed
    TUpdateStep Step;
  };
  const Case cases[] = {
      {"description names no variant", [](TUpdateRequest& r) { r.Chosen->Name = r.Selected->Name = "QUENTARIS TQX"; },
       false, TUpdateStep::WrongDevice},
      {"the other variant", [](TUpdateRequest& r) { r.Chosen->IsMobile = r.Selected->IsMobile = false; }, false,
       TUpdateStep::WrongDevice},
      {"another device with the same USB strings", [](TUpdateRequest&) {}, true, TUpdateStep::WrongDevice},
      {"in the other bootloader", [](TUpdateRequest& r) { r.FromBootloader = TBootloader::Aux; }, false,
       TUpdateStep::Identify},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    for (const auto& d : Bus->Devices()) Bus->Unplug(d);
    auto dev = Bus->Plug(Model("QT000001", 100001));
    dev->Receive(std::vector<uint8_t>{0xF1, 0x00, 0x05, 0x22, 0x08}, sim::Clock::now());  // command 34
    ASSERT_EQ(dev->Mode(), sim::SimMode::MainBoot);
    if (c.Twin) Bus->Plug(Model("QT000001", 100002));
    TUpdateRequest req = FromBootloader(Ctx.Link, 0, TBootloader::Main);
    c.Change(req);
    dev->ClearFrameLog();
    THeadlessUpdateHost host(Ctx, &Stop, test::FastWatchClock());
    const TUpdateOutcome out = RunUpdateSequence(Ctx, host, req);
    Ctx.Link.UsbClose(false);
    EXPECT_FALSE(out.Ok);
    EXPECT_EQ(out.FailedStep, c.Step) << DescribeFailure(out);
    for (const auto& frame : dev->FrameLog()) EXPECT_EQ(frame[3], 17) << int{frame[3]};
    EXPECT_TRUE(Erased(dev->MainFlash()));
    EXPECT_EQ(dev->Restarts(), 0);
  }
}

}  // namespace
}  // namespace quentaris

namespace quentaris {
namespace {

// The read-back takes the same rule after the main controller's restart: a twin found under the chosen USB
// strings gets nothing but identification, and the verdict names it.
TEST_F(UpdateSequenceTest, ReadBackStopsWhenAnotherDeviceAnswersAfterTheRestart) {
  auto chosen = Bus->Plug(Model("QT000001", 100001));
  auto twin = Bus->Plug(Model("QT000001", 100002));
  const TDeviceData d = Shown(0);
  Ctx.Link.UsbClose(false);
  twin->ClearFrameLog();
  HookedHost host(Ctx, &Stop);
  host.AfterWatch = [this](int call) {
    if (call == 1) Bus->Reverse();
  };
  TUpdateRequest req{d, d, true};
  req.FollowIndex = true;
  const TReadOutcome out = RunReadSequence(Ctx, host, req, false);
  Ctx.Link.UsbClose(false);
  EXPECT_EQ(out.Steps.FailedStep, TUpdateStep::WrongDevice);
  EXPECT_TRUE(out.Steps.OtherAfterRestart);
  EXPECT_EQ(out.Steps.AnsweredAs.SNS, "100002");
  for (const auto& f : twin->FrameLog()) EXPECT_TRUE(f[3] == 37 || f[3] == 113) << int{f[3]};
  EXPECT_EQ(twin->Restarts(), 0);
  EXPECT_EQ(chosen->Restarts(), 1);
}

}  // namespace
}  // namespace quentaris
