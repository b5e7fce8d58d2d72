// Tests of the reconnection watch against a simulated device that restarts, on a clock that moves only when
// the watch sleeps.
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "DevUtils.h"
#include "SimBus.h"
#include "TrdScanIdentRst.h"
#include "WindowThreadTestUtil.h"

namespace quentaris {
namespace {

using sim::SimBus;
using sim::SimDevice;
using sim::SimModel;
using test::PumpUntil;

// Runs the reconnection watch the way its window does, against a simulated device that is
// restarting. A test plugs in devices, copies the record of the chosen one into Selected, restarts
// it and calls RunWatch, which pumps the window queue until the end handler has run. The bus and
// the watch share one fake clock that only the watch's sleeps move, so a restart time and the
// recorded EndMs both count from the watch's start. The parameterised cases vary the initial wait,
// the restart time and what changes while the device is away.
class ReconnectWatchTest : public ::testing::Test {
 protected:
  ReconnectWatchTest() {
    bus->SetClock([this] { return clock.Now(); });
    ctx.Link.SetBackend(bus);
    ctx.Link.ReportSwitch = false;
    ctx.LanguageId = LangEnglish;
  }

  // The window's copy of a published record for the device at index.
  TDeviceData Published(uint32_t index) {
    // The checks are EXPECT because ASSERT can only return from a void function; after a failure
    // the test goes on with whatever was read.
    TDeviceData d;
    EXPECT_EQ(ctx.Link.UsbDescriptionByIndex(index, d.Name), FT_OK);
    EXPECT_EQ(ctx.Link.UsbSerialByIndex(index, d.SN), FT_OK);
    d.Idx = static_cast<int32_t>(index);
    EXPECT_TRUE(IdentifyDevice(ctx, d));
    return d;
  }

  // What programming ends with: into the bootloader (34), then the restart (22).
  void Restart(uint32_t index) {
    ASSERT_EQ(ctx.Link.UsbOpen(index), FT_OK);
    ConfigurePort(ctx);
    ASSERT_TRUE(SendCommand(ctx, ctx.DeviceAddress, 34, 5, 0));
    ASSERT_TRUE(SendCommand(ctx, ctx.DeviceAddress, 22, 5, 0));
    ctx.Link.UsbClose(false);
  }

  // StartReconnectWatch and the update's waiting loop, as the window does them.
  void RunWatch(uint32_t waitBeforeExecute) {
    FoundRst = false;
    m_IsScanIdentRst = true;
    auto watch = TTrdScanIdentRst::Create(
        true, waitBeforeExecute, ctx, queue,
        [this]() -> std::optional<TDeviceData> {
          ++Fetches;
          return Selected;
        },
        [this](const TDeviceData& found) {
          // The index is stored before the flag, so whoever sees FoundRst set also sees the index
          // that belongs to it.
          FoundIdx = found.Idx;
          FoundRst = true;
        },
        clock.ClockSleep());
    TThreadHandle handle = watch->Handle();
    // The watch was created suspended, so this handler is in place before its body can run.
    watch->SetOnTerminate([this] {
      FoundRstAtDone = FoundRst.load();
      EndMs = clock.ElapsedMs();
      m_IsScanIdentRst = false;
    });
    watch->Start();
    watch.reset();
    // Pump first and wait for the thread second: a worker blocked in a synchronised call cannot
    // finish while nobody serves the queue.
    ASSERT_TRUE(PumpUntil(*queue, [&] { return !m_IsScanIdentRst; }));
    ASSERT_TRUE(handle.WaitFor(std::chrono::steady_clock::now() + test::kHangGuard));
  }

  // Declared before the bus, whose clock callback refers to it, so the fixture destroys it after
  // letting go of the bus.
  test::FakeClock clock;
  TContext ctx;
  std::shared_ptr<SimBus> bus = std::make_shared<SimBus>();
  std::shared_ptr<TWindowQueue> queue = std::make_shared<TWindowQueue>();

  // Window side.
  std::optional<TDeviceData> Selected;
  std::atomic<bool> FoundRst{false};
  std::atomic<int32_t> FoundIdx{-1};
  bool m_IsScanIdentRst = false;
  bool FoundRstAtDone = false;
  int Fetches = 0;
  // Stays -1 when the end handler never ran, which fails the lower bound of every case.
  int64_t EndMs = -1;
};

struct WatchCase {
  // Also becomes the test's name suffix, so it must be unique in the suite and hold only letters,
  // digits and underscores.
  const char* Name;
  uint32_t Wait;
  int RestartMs;
  // Changes made while the device is off the bus.
  std::function<void(SimBus&, SimDevice&)> WhileAway;
  bool Found;
  int64_t EndFromMs;  // the watch ends in [EndFromMs, EndToMs] of watch time
  int64_t EndToMs;
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.Name; }

class WatchOutcomeTest : public ReconnectWatchTest, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(WatchOutcomeTest, FindsOnlyTheSameDeviceWithinTheLimit) {
  const WatchCase& c = GetParam();
  SimModel model;
  model.RestartTime = std::chrono::milliseconds(c.RestartMs);
  auto device = bus->Plug(model);
  Selected = Published(0);
  // The record is copied before the restart, since the device cannot be read while it is off the
  // bus. The clock still stands at 0 here, so RestartMs is the watch time at which the device
  // returns.
  Restart(0);
  if (c.WhileAway) {
    c.WhileAway(*bus, *device);
  }
  RunWatch(c.Wait);
  EXPECT_EQ(Fetches, 1);
  EXPECT_EQ(FoundRstAtDone, c.Found);  // set before the end handler ran
  EXPECT_EQ(FoundRst.load(), c.Found);
  EXPECT_GE(EndMs, c.EndFromMs);
  EXPECT_LE(EndMs, c.EndToMs);
  if (c.Found) {
    EXPECT_EQ(FoundIdx.load(), 0);
  }
}

// Counted from the watch's start, with the initial wait included: a wait of 6500 leaves 6000 ms
// for polling.
constexpr int64_t kLimit = 12500;
// Tolerance of one polling step, because a return between two passes is only noticed at the next
// one.
constexpr int64_t kPoll = 50;

void OtherUsbSerial(SimBus&, SimDevice& d) {
  SimModel m = d.Model();
  m.UsbSerial = "QT999999";
  d.SetModel(m);
}

// The USB serial and description stay as they were, so only the device's own serial number tells
// the two apart.
void OtherDeviceSerial(SimBus&, SimDevice& d) {
  SimModel m = d.Model();
  m.SerialNo = 100002;
  d.SetModel(m);
}

void OtherDescription(SimBus&, SimDevice& d) {
  SimModel m = d.Model();
  m.Description = "QUENTARIS TQ-650";
  d.SetModel(m);
}

void CountFails(SimBus& bus, SimDevice&) { bus.SetCountFails(true); }

// An initial wait beyond the limit still allows one pass: with a wait of 13000 a device back at
// 1500 is found at exactly 13000, while one due at 20000 is missed and the watch ends at the same
// moment without another sleep.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, WatchOutcomeTest,
    ::testing::Values(WatchCase{"BackInTimeNoWait", 0, 3000, nullptr, true, 3000, 3000 + kPoll},
                      WatchCase{"BackAt7000AfterWait6500", 6500, 7000, nullptr, true, 7000, 7000 + kPoll},
                      WatchCase{"BackAt13000TooLate", 6500, 13000, nullptr, false, kLimit, kLimit + kPoll},
                      WatchCase{"WaitBeyondLimitStillOnePass", 13000, 1500, nullptr, true, 13000, 13000},
                      WatchCase{"WaitBeyondLimitNotBack", 13000, 20000, nullptr, false, 13000, 13000},
                      WatchCase{"OtherUsbSerial", 0, 1000, OtherUsbSerial, false, kLimit, kLimit + kPoll},
                      WatchCase{"OtherDeviceSerial", 0, 1000, OtherDeviceSerial, false, kLimit,
                                kLimit + kPoll},
                      WatchCase{"OtherDescription", 0, 1000, OtherDescription, false, kLimit, kLimit + kPoll},
                      WatchCase{"DeviceCountFails", 0, 1000, CountFails, false, kLimit, kLimit + kPoll}),
    [](const auto& p) { return std::string(p.param.Name); });

// Selected still holds index 0 from before the reversal, so a result of 1 shows that the watch
// reports where the device is now.
TEST_F(ReconnectWatchTest, DeviceBackAtAnotherIndexIsFoundThere) {
  SimModel other;
  other.UsbSerial = "QT000002";
  other.SerialNo = 100002;
  bus->Plug(SimModel{});
  bus->Plug(other);
  Selected = Published(0);
  Restart(0);
  bus->Reverse();
  RunWatch(0);
  EXPECT_TRUE(FoundRst.load());
  EXPECT_EQ(FoundIdx.load(), 1);
}

TEST_F(ReconnectWatchTest, NothingSelectedEndsAtOnceNotFound) {
  bus->Plug(SimModel{});
  Selected.reset();
  RunWatch(0);
  EXPECT_EQ(Fetches, 1);
  EXPECT_FALSE(FoundRstAtDone);
  EXPECT_EQ(EndMs, 0);
}

// Created with false, so it runs without a Start call. No end handler is set, which leaves the
// handle as the way to see that the thread is over.
TEST_F(ReconnectWatchTest, WindowGoneBeforeTheTargetCopyEndsWithoutFetching) {
  bus->Plug(SimModel{});
  Selected = Published(0);
  queue->Close();
  auto watch = TTrdScanIdentRst::Create(
      false, 0, ctx, queue, [this]() -> std::optional<TDeviceData> { return Selected; },
      [this](const TDeviceData&) { FoundRst = true; }, clock.ClockSleep());
  TThreadHandle handle = watch->Handle();
  watch.reset();
  ASSERT_TRUE(handle.WaitFor(std::chrono::steady_clock::now() + test::kHangGuard));
  EXPECT_FALSE(FoundRst.load());
  EXPECT_EQ(clock.ElapsedMs(), 0);
}

}  // namespace
}  // namespace quentaris
