// Property test of the update sequence: seeded random faults against the simulated device, invariants every
// run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DevUtils.h"
#include "HeadlessHost.h"
#include "HexLoader.h"
#include "Resources.h"
#include "SimBus.h"
#include "UpdateRun.h"
#include "UpdateSequence.h"

namespace quentaris {
namespace {

using sim::Clock;
using sim::SimMode;

// Time that moves only when someone would have waited: a read that waits for its reply or its time-out,
// and the watch's sleeps. A run then costs no real waiting, and the same seed gives the same run.
class VirtualTime {
 public:
  [[nodiscard]] Clock::time_point Now() const { return Clock::time_point(std::chrono::hours(1)) + Elapsed(); }
  [[nodiscard]] Clock::duration Elapsed() const { return Clock::duration(m_Ticks.load()); }
  void Advance(Clock::duration d) { m_Ticks += d.count(); }
  TClockSleep ClockSleep() {
    return TClockSleep{[this] { return Now(); }, [this](std::chrono::milliseconds d) { Advance(d); }};
  }

 private:
  std::atomic<Clock::rep> m_Ticks{0};
};

// The programming waits cost nothing: every wait in a run is the simulated line's or the watch's.
class QuickUi : public HeadlessUi {
 public:
  void WaitUntil(std::chrono::steady_clock::time_point /*deadline*/) override { ++ProcessCount; }
};

enum class Kind : uint8_t {
  None,
  SilentCommand,
  WrongStatus,
  WrongEcho,
  ShortReply,
  DelayWithinTimeout,
  DelayPastTimeout,
  WrongReadAddress,
  FlippedFlashByte,
  UnplugMidTransfer,
  NotBack,
  BackWithOtherSerial,
  Count,
};

const char* KindName(Kind k) {
  switch (k) {
    case Kind::None:
      return "none";
    case Kind::SilentCommand:
      return "silent command";
    case Kind::WrongStatus:
      return "wrong status";
    case Kind::WrongEcho:
      return "wrong echo";
    case Kind::ShortReply:
      return "short reply";
    case Kind::DelayWithinTimeout:
      return "delay within time-out";
    case Kind::DelayPastTimeout:
      return "delay past time-out";
    case Kind::WrongReadAddress:
      return "wrong read-back address";
    case Kind::FlippedFlashByte:
      return "flipped flash byte";
    case Kind::UnplugMidTransfer:
      return "unplug mid-transfer";
    case Kind::NotBack:
      return "device not back";
    case Kind::BackWithOtherSerial:
      return "back with another serial";
    case Kind::Count:
      break;
  }
  return "?";
}

// Commands whose replies are more than a status byte (an echo and a length to get wrong).
const std::set<uint8_t> kLongReplies{17, 23, 25, 37, 38, 113};
const std::set<uint8_t> kWriteBlocks{18, 19, 20, 24};
const std::set<uint8_t> kReadBlocks{17, 23, 25};

int CountFrames(const std::vector<std::vector<uint8_t>>& log, const std::set<uint8_t>& commands) {
  return static_cast<int>(std::count_if(
      log.begin(), log.end(), [&](const auto& f) { return f.size() > 3 && commands.contains(f[3]); }));
}

// What a fault-free run sends, so that faults aim at frames a run really has (and now and then one past).
struct Profile {
  std::map<uint8_t, int> Frames;  // per command
  int Total = 0;
  int WriteBlocks = 0;
  int ReadBlocks = 0;
  std::vector<uint8_t> Answered;      // commands the device answers
  std::vector<uint8_t> LongAnswered;  // of those, the ones answered with more than a status byte
};

// The images and the ranges the update programs, loaded once.
struct Images {
  std::vector<uint8_t> Main;
  int32_t MainFirst = 0;
  int32_t MainLast = -1;
  std::vector<uint8_t> Aux;
  int32_t AuxFirst = 0;
  int32_t AuxLast = -1;
};

bool Holds(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& image, int32_t first,
           int32_t last) {
  if (image.empty() || last < first || flash.size() <= static_cast<std::size_t>(last)) return false;
  return std::equal(image.begin() + first, image.begin() + last + 1, flash.begin() + first);
}

bool Erased(const std::vector<uint8_t>& flash) {
  return std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; });
}

struct Fault {
  Kind What = Kind::None;
  sim::SimFaults Sim;
  uint8_t Command = 0;  // frame-aimed faults: the command and which of its frames
  int At = -1;
  const std::set<uint8_t>* Blocks = nullptr;  // block-aimed faults: the frames counted
  int RestartStage = -1;                      // not back / other serial: 0 main, 1 auxiliary
  bool OtherUsbSerial = false;
  bool FlipAux = false;
  int FlipIndex = -1;
  bool Bystander = false;  // a second device on the bus, which must stay untouched
  bool BystanderFirst = false;

  [[nodiscard]] std::string Text() const {
    std::ostringstream s;
    s << KindName(What);
    if (Blocks != nullptr)
      s << " at block " << At;
    else if (At >= 0 && What == Kind::UnplugMidTransfer)
      s << " at frame " << At;
    else if (At >= 0)
      s << " at frame " << At << " of command " << int{Command};
    if (What == Kind::ShortReply) s << " (" << Sim.ShortReply << " bytes)";
    if (Sim.ReplyDelay.count() > 0) s << " (" << Sim.ReplyDelay.count() << " ms)";
    if (FlipIndex >= 0) s << (FlipAux ? " aux" : " main") << " index 0x" << std::hex << FlipIndex << std::dec;
    if (RestartStage >= 0) s << " after the " << (RestartStage == 0 ? "main" : "auxiliary") << " restart";
    if (What == Kind::BackWithOtherSerial) s << (OtherUsbSerial ? " (USB serial)" : " (device serial)");
    if (Bystander) s << (BystanderFirst ? ", bystander first" : ", bystander second");
    return s.str();
  }
};

Fault Draw(uint64_t seed, const Profile& p, const Images& img) {
  std::mt19937_64 rng(seed);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto from = [&](const std::vector<uint8_t>& v) {
    return v[static_cast<std::size_t>(pick(0, static_cast<int>(v.size()) - 1))];
  };
  Fault f;
  f.What = static_cast<Kind>(pick(0, static_cast<int>(Kind::Count) - 1));
  // Aim at frame k of command c; k may be one past the last such frame of a clean run.
  auto atFrame = [&](const std::vector<uint8_t>& commands) {
    f.Command = from(commands);
    f.At = pick(0, p.Frames.at(f.Command));
    f.Sim.ReplyFaultCommand = f.Command;
    f.Sim.ReplyFaultAtFrame = f.At;
  };
  switch (f.What) {
    case Kind::None:
      break;
    case Kind::SilentCommand:
      atFrame(p.Answered);
      f.Sim.SilentCommands = {f.Command};
      break;
    case Kind::WrongStatus:
      if (pick(0, 1) == 0) {
        f.Blocks = &kWriteBlocks;
        f.At = pick(0, p.WriteBlocks);
        f.Sim.FailStatusAtBlock = f.At;
      } else {
        atFrame(p.Answered);
        f.Sim.CorruptStatus = true;
      }
      break;
    case Kind::WrongEcho:
      if (pick(0, 1) == 0) {
        f.Blocks = &kReadBlocks;
        f.At = pick(0, p.ReadBlocks);
        f.Sim.ReadWrongEchoAtBlock = f.At;
      } else {
        atFrame(p.LongAnswered);
        f.Sim.WrongEcho = true;
      }
      break;
    case Kind::ShortReply:
      atFrame(p.LongAnswered);
      f.Sim.ShortReply = pick(1, 12);  // every long reply has at least 13 bytes
      break;
    case Kind::DelayWithinTimeout:
      atFrame(p.Answered);
      f.Sim.ReplyDelay = std::chrono::milliseconds(pick(1, 1150));
      break;
    case Kind::DelayPastTimeout:
      atFrame(p.Answered);
      f.Sim.ReplyDelay = std::chrono::milliseconds(pick(1250, 5000));
      break;
    case Kind::WrongReadAddress:
      f.Blocks = &kReadBlocks;
      f.At = pick(0, p.ReadBlocks);
      f.Sim.ReadWrongAddressAtBlock = f.At;
      break;
    case Kind::FlippedFlashByte: {
      f.FlipAux = pick(0, 1) == 1;
      const int32_t first = f.FlipAux ? img.AuxFirst : img.MainFirst;
      const int32_t last = f.FlipAux ? img.AuxLast : img.MainLast;
      const int size = f.FlipAux ? 0x10000 : 0x40000;
      // Mostly within the programmed range; now and then anywhere, where it may never be read.
      f.FlipIndex = pick(0, 4) == 0 ? pick(0, size - 1) : pick(first, last);
      (f.FlipAux ? f.Sim.FlipAuxFlashByte : f.Sim.FlipMainFlashByte) = f.FlipIndex;
      break;
    }
    case Kind::UnplugMidTransfer:
      f.At = pick(0, p.Total);
      f.Sim.UnplugAtFrame = f.At;
      break;
    case Kind::NotBack:
      f.RestartStage = pick(0, 1);
      break;
    case Kind::BackWithOtherSerial:
      f.RestartStage = pick(0, 1);
      f.OtherUsbSerial = pick(0, 1) == 1;
      break;
    case Kind::Count:
      break;
  }
  f.Bystander = pick(0, 2) == 0;
  f.BystanderFirst = pick(0, 1) == 1;
  return f;
}

// The headless host with something happening to the device while it restarts, before the watch of a stage.
class RestartingHost : public IUpdateHost {
 public:
  RestartingHost(TContext& ctx, TClockSleep clock, std::function<void(int)> beforeWatch)
      : m_Inner(ctx, nullptr, std::move(clock)), m_BeforeWatch(std::move(beforeWatch)) {}
  int32_t WatchForReturn(const TDeviceData& target, uint32_t waitMs, TDeviceData* found) override {
    m_BeforeWatch(m_Stage++);
    return m_Inner.WatchForReturn(target, waitMs, found);
  }

 private:
  THeadlessUpdateHost m_Inner;
  std::function<void(int)> m_BeforeWatch;
  int m_Stage = 0;
};

struct RunResult {
  TUpdateOutcome Outcome;
  std::string Signature;            // everything the same seed must reproduce
  std::vector<std::string> Broken;  // invariants that did not hold
  std::vector<std::vector<uint8_t>> Log;
};

std::string Describe(const TUpdateOutcome& o) {
  if (!o.Ok) return DescribeFailure(o);
  return o.BackAfterAux ? "updated, back as " + o.SwAfter : "updated, not seen back after the last restart";
}

class UpdatePropertyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_Temp =
        std::filesystem::path(::testing::TempDir()) / ("quentaris-property-" + std::to_string(::getpid()));
    std::filesystem::create_directories(s_Temp);
    setenv("TEMP", s_Temp.c_str(), 1);
    s_Images.Main = test::LoadedImage("FW_32", 18, s_Images.MainFirst, s_Images.MainLast);
    s_Images.Aux = test::LoadedImage("FW_8", 9, s_Images.AuxFirst, s_Images.AuxLast);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(s_Temp); }

  // Whatever the loads extracted and left in the temporary folder (removed here, so each run starts clean).
  static std::size_t LeftInTemp() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(s_Temp / FwTempFolderName, ec)) {
      ++n;
      std::filesystem::remove_all(entry.path(), ec);
    }
    return n;
  }

  // One update of a fresh device, with the fault armed as the sequence starts, and the invariants.
  static RunResult Run(const Fault& fault) {
    RunResult r;
    VirtualTime time;
    auto bus = std::make_shared<sim::SimBus>();
    bus->SetClock([&time] { return time.Now(); }, [&time](Clock::duration d) { time.Advance(d); });
    sim::SimModel model;
    model.UsbSerial = "QT000001";
    model.SerialNo = 100001;
    sim::SimModel other;
    other.UsbSerial = "QT000002";
    other.SerialNo = 100002;
    std::shared_ptr<sim::SimDevice> bystander;
    if (fault.Bystander && fault.BystanderFirst) bystander = bus->Plug(other);
    auto dev = bus->Plug(model);
    if (fault.Bystander && !fault.BystanderFirst) bystander = bus->Plug(other);

    TContext ctx;
    QuickUi ui;
    ctx.Link.SetBackend(bus);
    ctx.Link.ReportSwitch = false;
    ctx.FindResource = FindEmbeddedResource;
    ctx.Ui = &ui;

    // The device as the front end showed it when the user asked for the update.
    TDeviceData shown;
    shown.Idx = test::FindDevice(ctx, model.UsbSerial);
    if (shown.Idx < 0 ||
        ctx.Link.UsbDescriptionByIndex(static_cast<uint32_t>(shown.Idx), shown.Name) != FT_OK ||
        ctx.Link.UsbSerialByIndex(static_cast<uint32_t>(shown.Idx), shown.SN) != FT_OK ||
        !IdentifyDevice(ctx, shown)) {
      r.Broken.emplace_back("the device could not be shown before the update");
      return r;
    }
    dev->ClearFrameLog();
    dev->SetFaults(fault.Sim);

    RestartingHost host(ctx, time.ClockSleep(), [&](int stage) {
      if (stage != fault.RestartStage) return;
      if (fault.What == Kind::NotBack) {
        sim::SimFaults f = fault.Sim;
        f.NeverComesBack = true;
        dev->SetFaults(f);
      } else if (fault.What == Kind::BackWithOtherSerial) {
        sim::SimModel m = dev->Model();
        if (fault.OtherUsbSerial) {
          m.UsbSerial = "QT000003";
        } else {
          m.SerialNo = 100003;
        }
        dev->SetModel(m);
      }
    });
    TUpdateRequest request{shown, shown, true};
    bool threw = false;
    try {
      r.Outcome = RunUpdateSequence(ctx, host, request);
    } catch (const std::exception& e) {
      threw = true;
      r.Broken.push_back(std::string("the sequence threw: ") + e.what());
    }
    const TUpdateOutcome& o = r.Outcome;

    // The sequence may leave the link's own port open (the front end closes it); nothing else.
    const int openBefore = bus->OpenPorts();
    if (openBefore > (ctx.Link.IsOpen() ? 1 : 0)) {
      r.Broken.push_back("a port other than the link's own was left open (" + std::to_string(openBefore) +
                         ")");
    }
    ctx.Link.UsbClose(false);
    if (bus->OpenPorts() != 0) r.Broken.emplace_back("a port stayed open after the front end's close");
    if (LeftInTemp() != 0) r.Broken.emplace_back("a temporary image file was left behind");

    const auto restarts = dev->RestartedFrom();
    if (o.Ok) {
      if (!Holds(dev->MainFlash(), s_Images.Main, s_Images.MainFirst, s_Images.MainLast)) {
        r.Broken.emplace_back("success, but the main flash differs from FW_32 over the programmed range");
      }
      if (!Holds(dev->AuxFlash(), s_Images.Aux, s_Images.AuxFirst, s_Images.AuxLast)) {
        r.Broken.emplace_back("success, but the auxiliary flash differs from FW_8 over the programmed range");
      }
      if (restarts != std::vector<SimMode>{SimMode::MainBoot, SimMode::AuxBoot}) {
        r.Broken.emplace_back("success, but not each stage's restart command was obeyed");
      }
      if (o.BackAfterAux && o.SwAfter != "V02.81")
        r.Broken.push_back("back after the update as " + o.SwAfter);
    }
    if (bystander &&
        (!Erased(bystander->MainFlash()) || !Erased(bystander->AuxFlash()) || bystander->Restarts() != 0)) {
      r.Broken.emplace_back("the other device on the bus was touched");
    }

    r.Log = dev->FrameLog();
    ExpectedOutcome(fault, r, dev->Faults().Unplugged);

    std::ostringstream sig;
    sig << (threw ? "threw " : "") << "ok=" << o.Ok << " step=" << StepName(o.FailedStep)
        << " code=" << int{o.Code} << " at=" << o.Failure.Command << "/" << o.Failure.Address
        << " back=" << o.BackAfterAux << " sw=" << o.SwAfter << " restarts=" << restarts.size()
        << " frames=" << r.Log.size()
        << " time=" << std::chrono::duration_cast<std::chrono::microseconds>(time.Elapsed()).count() << "us";
    r.Signature = sig.str();
    return r;
  }

  // What some faults must lead to: a fault that never fired changes nothing, a delay the time-out covers
  // is waited for, a flipped byte the read-back covers is found, and a device that does not come back as
  // itself stops the update before the auxiliary stage or leaves it updated but unconfirmed.
  static void ExpectedOutcome(const Fault& f, RunResult& r, bool unplugged) {
    const TUpdateOutcome& o = r.Outcome;
    bool fired = true;
    if (f.Blocks != nullptr) {
      fired = CountFrames(r.Log, *f.Blocks) > f.At;
    } else if (f.What == Kind::UnplugMidTransfer) {
      fired = unplugged;
    } else if (f.At >= 0) {
      fired = CountFrames(r.Log, {f.Command}) > f.At;
    } else if (f.What == Kind::None) {
      fired = false;
    }
    if (f.What == Kind::FlippedFlashByte) {
      const int32_t first = f.FlipAux ? s_Images.AuxFirst : s_Images.MainFirst;
      const int32_t last = f.FlipAux ? s_Images.AuxLast : s_Images.MainLast;
      fired = f.FlipIndex >= first && f.FlipIndex <= last;
      if (fired && !(o.FailedStep == (f.FlipAux ? TUpdateStep::VerifyAux : TUpdateStep::VerifyMain) &&
                     o.Code == 11 && o.Failure.Address == f.FlipIndex)) {
        r.Broken.push_back("a flipped byte the read-back covers was not reported there: " + Describe(o));
      }
    }
    if (!fired && !o.Ok) r.Broken.push_back("a fault that never fired failed the update: " + Describe(o));
    if (f.What == Kind::DelayWithinTimeout && !o.Ok) {
      r.Broken.push_back("a reply within the time-out failed the update: " + Describe(o));
    }
    // Under its USB strings another serial number answered: named as such, never taken for a device that
    // did not come back, and after the last restart never taken for a success.
    const bool otherAnswered = f.What == Kind::BackWithOtherSerial && !f.OtherUsbSerial;
    if (otherAnswered && f.RestartStage >= 0 &&
        !(!o.Ok && o.FailedStep == TUpdateStep::WrongDevice && o.OtherAfterRestart &&
          o.AnsweredAs.SNS == "100003" && o.BackAfterAux == (f.RestartStage == 1))) {
      r.Broken.push_back("another serial number after a restart was not named as such: " + Describe(o));
    }
    if (!otherAnswered && f.RestartStage == 0 && o.FailedStep != TUpdateStep::MainNotBack) {
      r.Broken.push_back("the main controller's restart was not seen to fail: " + Describe(o));
    }
    if (!otherAnswered && f.RestartStage == 1 && !(o.Ok && !o.BackAfterAux)) {
      r.Broken.push_back("expected updated but not back after the auxiliary restart: " + Describe(o));
    }
  }

  static std::filesystem::path s_Temp;
  static Images s_Images;
};

std::filesystem::path UpdatePropertyTest::s_Temp;
Images UpdatePropertyTest::s_Images;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 0);
}

TEST_F(UpdatePropertyTest, InvariantsHoldUnderRandomFaults) {
  ASSERT_FALSE(s_Images.Main.empty());
  ASSERT_FALSE(s_Images.Aux.empty());

  // A clean run first: it must succeed, and it tells which frames a run has.
  const RunResult clean = Run(Fault{});
  ASSERT_TRUE(clean.Outcome.Ok) << Describe(clean.Outcome);
  ASSERT_TRUE(clean.Broken.empty()) << clean.Broken.front();
  Profile profile;
  for (const auto& frame : clean.Log) ++profile.Frames[frame[3]];
  profile.Total = static_cast<int>(clean.Log.size());
  profile.WriteBlocks = CountFrames(clean.Log, kWriteBlocks);
  profile.ReadBlocks = CountFrames(clean.Log, kReadBlocks);
  for (const auto& [command, count] : profile.Frames) {
    if (command == 22 || command == 34) continue;  // answered by nobody
    profile.Answered.push_back(command);
    if (kLongReplies.contains(command)) profile.LongAnswered.push_back(command);
  }
  ASSERT_GT(profile.WriteBlocks, 0);
  ASSERT_GT(profile.ReadBlocks, 0);
  ASSERT_FALSE(profile.LongAnswered.empty());

  const uint64_t base = EnvNumber("QUENTARIS_PROPERTY_SEED", 20260611);
  const uint64_t runs = EnvNumber("QUENTARIS_PROPERTY_RUNS", QUENTARIS_PROPERTY_DEFAULT_RUNS);
  // Every so many runs is run a second time from its seed and must come out the same.
  const uint64_t replayEvery = std::max<uint64_t>(1, EnvNumber("QUENTARIS_PROPERTY_REPLAY_EVERY", 8));

  struct Tally {
    int Runs = 0;
    int Ok = 0;
    std::map<std::string, int> Failed;  // by step
  };
  std::array<Tally, static_cast<std::size_t>(Kind::Count)> tally{};
  int broken = 0;
  int replays = 0;
  for (uint64_t i = 0; i < runs; ++i) {
    const uint64_t seed = base + i;
    const Fault fault = Draw(seed, profile, s_Images);
    const RunResult r = Run(fault);
    Tally& t = tally[static_cast<std::size_t>(fault.What)];
    ++t.Runs;
    if (r.Outcome.Ok) {
      ++t.Ok;
    } else {
      ++t.Failed[StepName(r.Outcome.FailedStep)];
    }
    const std::string replay = "replay with QUENTARIS_PROPERTY_SEED=" + std::to_string(seed) +
                               " QUENTARIS_PROPERTY_RUNS=1; fault: " + fault.Text() +
                               "; outcome: " + Describe(r.Outcome);
    // A replay of a few seeds says what each run did.
    if (runs <= 10)
      std::printf("seed %llu: %s\n  %s\n", static_cast<unsigned long long>(seed), fault.Text().c_str(),
                  Describe(r.Outcome).c_str());
    for (const std::string& b : r.Broken) {
      ADD_FAILURE() << b << "\n  " << replay;
      ++broken;
    }
    if (i % replayEvery == 0 || runs == 1) {
      ++replays;
      const RunResult again = Run(Draw(seed, profile, s_Images));
      EXPECT_EQ(again.Signature, r.Signature) << "the same seed gave another outcome\n  " << replay;
    }
    if (broken > 20) {
      FAIL() << "stopping after " << broken << " broken invariants";
    }
  }

  std::printf("%llu runs from seed %llu (%d replayed), outcomes per fault kind:\n",
              static_cast<unsigned long long>(runs), static_cast<unsigned long long>(base), replays);
  for (std::size_t k = 0; k < tally.size(); ++k) {
    const Tally& t = tally[k];
    std::string failed;
    for (const auto& [step, n] : t.Failed) failed += " " + step + ":" + std::to_string(n);
    std::printf("  %-26s runs %4d  updated %4d  failed %4d%s\n", KindName(static_cast<Kind>(k)), t.Runs, t.Ok,
                t.Runs - t.Ok, failed.c_str());
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace quentaris
