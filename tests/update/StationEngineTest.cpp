// The station's engine on simulated devices in virtual time, driven and read through its events alone: what
// each device gets once per plug, replugs, failed listings, a stop with devices waiting, twins, and a front
// end that takes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FlakyListing.h"
#include "SimBus.h"
#include "StationEngine.h"
#include "UpdateRun.h"

namespace quentaris {
namespace {

using K = TStationEvent::TKind;
using TEvents = std::vector<TStationEvent>;

sim::SimModel Device(int k, uint16_t sw = 0x01C0) {
  sim::SimModel m;
  m.UsbSerial = "QT00000" + std::to_string(k);
  m.SerialNo = 100000 + k;
  m.SwVer = sw;
  m.RestartTime = std::chrono::milliseconds(50);
  return m;
}

// What the events say of one device, by its USB serial number, without its stages and progress.
std::vector<std::string> Story(const TEvents& events, const std::string& usbSerial) {
  std::map<std::size_t, bool> ids;
  std::vector<std::string> story;
  for (const TStationEvent& e : events) {
    if (e.Kind == K::Arrived && e.Device.Data.SN == usbSerial) ids[e.Id] = true;
    if (ids.count(e.Id) == 0 || e.Kind == K::Stage || e.Kind == K::Progress || e.Kind == K::Warning) continue;
    switch (e.Kind) {
      case K::Arrived: story.emplace_back("arrived"); break;
      case K::Identified: story.emplace_back(e.Queued ? "queued" : "identified"); break;
      case K::Started: story.emplace_back("started"); break;
      case K::Outcome: story.push_back(e.Outcome); break;
      case K::Left: story.emplace_back("left"); break;
      default: break;
    }
  }
  return story;
}

std::size_t Count(const TEvents& events, K kind, const std::string& outcome = {}) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const TStationEvent& e) {
    return e.Kind == kind && (outcome.empty() || e.Outcome == outcome);
  }));
}

class StationEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = std::filesystem::path(::testing::TempDir()) /
            (std::string("quentaris-engine-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(m_Dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_Dir); }

  // Passes in virtual time, each waiting for the jobs it started; programming waits cost nothing.
  TStationSettings Settings(int jobs = 1) {
    TStationSettings s;
    s.Rules.Carried = u"V2.81";
    s.Rules.BuildIsMobile = true;
    s.Rules.Jobs = jobs;
    s.Update.HistoryStore = (m_Dir / "history.sqlite3").string();
    s.Update.QuickWaits = true;
    s.Update.NewWatchClock = [] { return test::FastWatchClock(); };
    s.Lockstep = true;
    s.Clock = TClockSleep{[this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(m_Virtual.load())); },
                          [this](std::chrono::milliseconds d) { m_Virtual += d.count(); }};
    return s;
  }

  // Takes events until `done` holds for all taken so far (at most 60 s of real time).
  static void TakeUntil(TStationEngine& engine, TEvents& events, const std::function<bool(const TEvents&)>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done(events)) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the events asked for never came";
      engine.Take(events, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    }
  }
  // Stops the engine and takes every event up to its end.
  static void StopAndDrain(TStationEngine& engine, TEvents& events, bool stopUpdates = true) {
    engine.Stop("test ends", stopUpdates);
    TakeUntil(engine, events, [](const TEvents& e) { return !e.empty() && e.back().Kind == K::Ended; });
  }
  [[nodiscard]] int64_t VirtualMs() const { return m_Virtual.load(); }

  std::shared_ptr<sim::SimBus> Bus = std::make_shared<sim::SimBus>();
  std::filesystem::path m_Dir;
  std::atomic<int64_t> m_Virtual{3600000};
};

TEST_F(StationEngineTest, EachDeviceGetsItsOutcomeOncePerPlugAndAgainAfterAReplug) {
  const auto older = Bus->Plug(Device(1));
  Bus->Plug(Device(2, 0x01C1));
  Bus->Plug(Device(3, 0x01C2));
  TStationEngine engine(Bus, Settings(2));
  engine.Start();
  TEvents events;
  TakeUntil(engine, events, [](const TEvents& e) { return Count(e, K::Outcome) == 3; });
  // Many more passes while all three stay: nothing new for any of them.
  const int64_t settled = VirtualMs();
  TakeUntil(engine, events, [&](const TEvents&) { return VirtualMs() > settled + 5000; });
  Bus->Unplug(older);
  TakeUntil(engine, events, [](const TEvents& e) { return Count(e, K::Left) == 1; });
  auto again = Device(1);
  again.SwVer = 0x01C1;  // what its update left it with
  Bus->Plug(again);
  TakeUntil(engine, events, [](const TEvents& e) { return Count(e, K::Outcome) == 4; });
  StopAndDrain(engine, events);

  using V = std::vector<std::string>;
  // Its restarts during the update are no unplug: no departure, no second arrival until it was unplugged.
  EXPECT_EQ(Story(events, "QT000001"),
            (V{"arrived", "queued", "started", "updated", "left", "arrived", "identified", "up-to-date"}));
  EXPECT_EQ(Story(events, "QT000002"), (V{"arrived", "identified", "up-to-date"}));
  EXPECT_EQ(Story(events, "QT000003"), (V{"arrived", "identified", "skipped"}));
  const auto updated = std::find_if(events.begin(), events.end(),
                                    [](const TStationEvent& e) { return e.Kind == K::Outcome && e.Outcome == "updated"; });
  ASSERT_NE(updated, events.end());
  EXPECT_EQ(updated->Cause, TStationCause::Update);
  EXPECT_TRUE(updated->Ran);
  ASSERT_TRUE(updated->Record.has_value());
  EXPECT_EQ(updated->Record->Outcome, "success");
  EXPECT_GT(Count(events, K::Progress), 0u);
  const TStationState state = engine.State();
  EXPECT_EQ(state.Totals.at("updated"), 1);
  EXPECT_EQ(state.Totals.at("up-to-date"), 2);
  EXPECT_EQ(state.Totals.at("skipped"), 1);
  EXPECT_FALSE(state.Busy);
  EXPECT_EQ(events.back().Kind, K::Ended);
  std::vector<TStationEvent> none;
  EXPECT_FALSE(engine.Take(none, std::chrono::steady_clock::now()));
  EXPECT_TRUE(none.empty());
}

// A listing that failed says nothing about who is there: no departure, no second arrival, no second update;
// the failure is said once for each run of failed listings.
TEST_F(StationEngineTest, AFailedListingIsNoUnplug) {
  struct Case {
    const char* What;
    std::function<bool(int)> Fails;
    std::size_t Said;  // ListingFailed events over the first 40 passes
  };
  const Case cases[] = {
      {"every other listing", [](int pass) { return pass % 2 == 1 && pass < 40; }, 20},
      {"ten in a row", [](int pass) { return pass >= 3 && pass < 13; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Bus = std::make_shared<sim::SimBus>();
    Bus->Plug(Device(1));
    Bus->Plug(Device(2, 0x01C1));
    TStationEngine engine(std::make_shared<test::FlakyListing>(Bus, c.Fails), Settings());
    engine.Start();
    TEvents events;
    const int64_t start = VirtualMs();
    TakeUntil(engine, events,
              [&](const TEvents& e) { return Count(e, K::Outcome) == 2 && VirtualMs() > start + int64_t{60} * 250; });
    StopAndDrain(engine, events);
    EXPECT_EQ(Story(events, "QT000001"), (std::vector<std::string>{"arrived", "queued", "started", "updated"}));
    EXPECT_EQ(Story(events, "QT000002"), (std::vector<std::string>{"arrived", "identified", "up-to-date"}));
    EXPECT_EQ(Count(events, K::ListingFailed), c.Said);
  }
}

TEST_F(StationEngineTest, AStopGivesDevicesWaitingTheirTurnNotStartedAndEndsWhenTheRunningUpdateDoes) {
  for (int k = 1; k <= 3; ++k) Bus->Plug(Device(k));
  TStationEngine engine(Bus, Settings(1));
  engine.Start();
  TEvents events;
  TakeUntil(engine, events, [](const TEvents& e) { return Count(e, K::Started) == 1; });
  engine.Stop("stop now");
  engine.Stop("stop again");
  TakeUntil(engine, events, [](const TEvents& e) { return !e.empty() && e.back().Kind == K::Ended; });

  EXPECT_EQ(Count(events, K::Started), 1u);
  EXPECT_EQ(Count(events, K::Outcome, "not-started"), 2u);
  std::size_t stopped = 0;
  for (const TStationEvent& e : events) {
    if (e.Kind == K::Outcome && e.Outcome == "not-started") {
      EXPECT_EQ(e.Cause, TStationCause::Stopped);
      ++stopped;
    }
    if (e.Kind == K::Outcome && e.Cause == TStationCause::Update) {
      // Stopped at its next safe point, or past its last one and finished.
      EXPECT_TRUE(e.Outcome == "interrupted" || e.Outcome == "updated") << e.Outcome;
    }
  }
  EXPECT_EQ(stopped, 2u);
  std::vector<const TStationEvent*> stops;
  for (const TStationEvent& e : events) {
    if (e.Kind == K::Stopping) stops.push_back(&e);
  }
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0]->Text, "stop now");
  EXPECT_FALSE(stops[0]->Again);
  EXPECT_TRUE(stops[0]->StopUpdates);
  EXPECT_TRUE(stops[1]->Again);
  // The not-started outcomes come before the stop is announced, and nothing starts after it.
  const auto firstStop = std::find_if(events.begin(), events.end(), [](const TStationEvent& e) { return e.Kind == K::Stopping; });
  EXPECT_EQ(std::count_if(firstStop, events.end(), [](const TStationEvent& e) { return e.Kind == K::Started; }), 0);
  const TStationState state = engine.State();
  EXPECT_EQ(state.Totals.at("not-started"), 2);
  EXPECT_TRUE(state.Stopping);
  EXPECT_FALSE(state.Busy);
}

// A device unplugged while it waits for its turn gets its outcome, not started, before its departure.
TEST_F(StationEngineTest, ADeviceUnpluggedBeforeItsTurnIsNotStarted) {
  Bus->Plug(Device(1));
  TStationSettings settings = Settings(1);
  // Each pass waits for its jobs: the second device arrives once the first was identified, is identified
  // while the first is updated, and is unplugged at the pass after, still waiting for its turn.
  std::shared_ptr<sim::SimDevice> second;
  int pass = 0;
  settings.EachPass = [&](std::chrono::steady_clock::duration) -> std::optional<std::string> {
    ++pass;
    if (pass == 2) second = Bus->Plug(Device(2));
    if (pass == 3) Bus->Unplug(second);
    return std::nullopt;
  };
  TStationEngine engine(Bus, settings);
  engine.Start();
  TEvents events;
  TakeUntil(engine, events,
            [](const TEvents& e) { return Count(e, K::Outcome) == 2 && Count(e, K::Left) == 1; });
  StopAndDrain(engine, events);
  using V = std::vector<std::string>;
  EXPECT_EQ(Story(events, "QT000002"), (V{"arrived", "queued", "not-started", "left"}));
  EXPECT_EQ(Story(events, "QT000001"), (V{"arrived", "queued", "started", "updated"}));
  for (const TStationEvent& e : events) {
    if (e.Kind != K::Outcome || e.Device.Data.SN != "QT000002") continue;
    EXPECT_EQ(e.Cause, TStationCause::Unplugged);
    EXPECT_EQ(e.Message, "not started: unplugged before its turn");
  }
  EXPECT_EQ(engine.State().Totals.at("not-started"), 1);
  EXPECT_EQ(engine.State().Present, 1);
}

// Whether an update leaves its device perhaps restarting (its absence then is no unplug yet): only after a
// restart it did not watch for; never after one whose return it waited for, whether the device came back or
// not.
TEST(DeviceUpdateTest, EndsRestartingOnlyAfterARestartItDidNotWaitFor) {
  struct Case {
    const char* What;
    sim::SimFaults Faults;
    const char* Outcome;
    bool Restarting;
  };
  sim::SimFaults neverBack;
  neverBack.NeverComesBack = true;
  sim::SimFaults auxVerify;
  auxVerify.FlipAuxFlashByte = 0x100;
  sim::SimFaults mainVerify;
  mainVerify.FlipMainFlashByte = 0x20000;
  sim::SimFaults auxSilent;
  auxSilent.AuxSilent = true;
  const Case cases[] = {
      {"updated, back", {}, "updated", false},
      {"did not come back", neverBack, "failed", false},
      {"auxiliary verification failed", auxVerify, "failed", true},
      {"main verification failed (held in its bootloader)", mainVerify, "failed", false},
      {"auxiliary controller silent after the restart", auxSilent, "failed", false},
  };
  class TQuiet : public IDeviceUpdateWatch {
   public:
    void Stage(TUpdateStage, int) override {}
    void Progress(TUpdateStage, int) override {}
    void Warning(const std::string&) override {}
  };
  for (const Case& c : cases) {
    auto bus = std::make_shared<sim::SimBus>();
    bus->Plug(Device(1))->SetFaults(c.Faults);
    TContext ctx;
    PrepareContext(ctx, bus);
    std::vector<TListedDevice> listed;
    ASSERT_TRUE(ListDevices(ctx, listed)) << c.What;
    ASSERT_EQ(listed.size(), 1u) << c.What;
    TDeviceUpdateSettings settings;
    settings.QuickWaits = true;
    settings.WatchClock = test::FastWatchClock();
    // An update is put on record before its first change; without a store it would change nothing.
    settings.HistoryStore = (std::filesystem::path(::testing::TempDir()) /
                             ("quentaris-ends-restarting-" + std::to_string(::getpid())) / "history.sqlite3")
                                .string();
    TQuiet watch;
    const std::atomic<bool> stop{false};
    const TDeviceUpdate done =
        RunDeviceUpdate(listed[0], bus, TCarried{u"V2.81", true}, watch, stop, settings);
    EXPECT_EQ(done.Outcome, c.Outcome) << c.What << ": " << done.Message;
    EXPECT_TRUE(done.Ran) << c.What;
    EXPECT_EQ(done.EndedRestarting, c.Restarting) << c.What << ": " << done.Message;
  }
}

// Two adapters with one USB serial number cannot be told apart: neither is updated; a third device is.
TEST_F(StationEngineTest, TwinsWithOneUsbSerialAreNeitherUpdated) {
  Bus->Plug(Device(7));
  auto twin = Device(7);
  twin.SerialNo = 100077;
  Bus->Plug(twin);
  Bus->Plug(Device(1));
  TStationEngine engine(Bus, Settings(2));
  engine.Start();
  TEvents events;
  TakeUntil(engine, events, [](const TEvents& e) { return Count(e, K::Outcome) == 3; });
  StopAndDrain(engine, events);
  std::size_t twins = 0;
  for (const TStationEvent& e : events) {
    if (e.Device.Data.SN != "QT000007") continue;
    EXPECT_NE(e.Kind, K::Started);
    if (e.Kind == K::Outcome) {
      ++twins;
      EXPECT_EQ(e.Outcome, "failed");
      EXPECT_EQ(e.Cause, TStationCause::SharedSerial);
      EXPECT_NE(e.Message.find("2 devices have the USB serial number QT000007"), std::string::npos) << e.Message;
    }
  }
  EXPECT_EQ(twins, 2u);
  EXPECT_EQ(Story(events, "QT000001"), (std::vector<std::string>{"arrived", "queued", "started", "updated"}));
}

// Nobody takes the events while two devices are updated: the updates end all the same, their progress beyond
// the limit is dropped and counted, and every outcome is kept.
TEST_F(StationEngineTest, AFrontEndThatTakesNothingHoldsUpNoUpdate) {
  Bus->Plug(Device(1));
  Bus->Plug(Device(2));
  TStationSettings settings = Settings(2);
  settings.EventLimit = 8;
  TStationEngine engine(Bus, settings);
  engine.Start();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (engine.State().Totals.at("updated") < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the updates waited on their events' reader";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  TEvents events;
  StopAndDrain(engine, events);
  EXPECT_EQ(Count(events, K::Outcome, "updated"), 2u);
  EXPECT_GT(engine.State().Dropped, 0u);
  EXPECT_LE(Count(events, K::Progress) + Count(events, K::Stage), 8u);
}

}  // namespace
}  // namespace quentaris
