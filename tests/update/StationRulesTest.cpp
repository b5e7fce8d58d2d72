// The station's rules on their own, in virtual time: what each device gets, once per plug, restarts that are
// no unplug, the job limit, stopping, twins.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "StationRules.h"

namespace quentaris {
namespace {

using TTime = std::chrono::steady_clock::time_point;

TTime At(double seconds) {
  return TTime(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
}

TUsbPresence Usb(int k, bool noAccess = false, const std::string& name = "QUENTARIS TQ") {
  TUsbPresence u;
  u.Name = name;
  u.Sn = "QT00000" + std::to_string(k);
  u.Entry.NoAccess = noAccess;
  u.Entry.PortPath = "1-1." + std::to_string(k);
  return u;
}

TListedDevice Identified(int k, const std::string& sw = "V02.80", bool mobile = true, int battery = -1) {
  TListedDevice d;
  d.Identified = true;
  d.Data.SNS = std::to_string(100000 + k);
  d.Data.Sw = sw;
  d.Data.IsMobile = mobile;
  d.BatteryReported = battery >= 0;
  if (battery >= 0) d.Data.Battery = static_cast<uint8_t>(battery);
  return d;
}

// A device that did not answer identification, found answering a bootloader's reads.
TListedDevice Held(TBootloader bootloader) {
  TListedDevice d;
  d.Bootloader = bootloader;
  return d;
}

TStationRules Rules() {
  TStationRules r;
  r.Carried = u"V2.81";
  r.BuildIsMobile = true;
  r.Jobs = 1;
  return r;
}

TEST(StationLoopTest, EachDeviceGetsWhatItsIdentificationCallsFor) {
  struct Case {
    const char* What;
    TListedDevice Device;
    bool Force;
    int History;  // 0: its last update finished, 1: it did not, 2: the history cannot be read
    bool Update;
    const char* Outcome;
    const char* Says;
    bool NoAccess = false;
    const char* Description = "QUENTARIS TQ";
    bool Refused = false;
  };
  TListedDevice silent;
  const Case cases[] = {
      {"older", Identified(1, "V02.80"), false, false, true, "", ""},
      {"same", Identified(1, "V02.81"), false, false, false, "up-to-date", "already at V2.81"},
      {"newer", Identified(1, "V02.82"), false, false, false, "skipped", "newer firmware (V2.82) than V2.81"},
      {"other variant", Identified(1, "V02.80", false), false, false, false, "skipped", "a TQ-650"},
      {"other variant, forced", Identified(1, "V02.80", false), true, false, false, "skipped", "a TQ-650"},
      {"low battery", Identified(1, "V02.80", true, 9), false, false, false, "skipped", "battery at 9 %"},
      {"battery enough", Identified(1, "V02.80", true, 10), false, false, true, "", ""},
      {"same, forced", Identified(1, "V02.81"), true, false, true, "", ""},
      {"same, unfinished", Identified(1, "V02.81"), false, true, true, "", ""},
      {"same, history unreadable", Identified(1, "V02.81"), false, 2, false, "skipped",
       "the update history cannot be read, so whether its last update finished is unknown; --force updates it"},
      {"same, history unreadable, forced", Identified(1, "V02.81"), true, 2, true, "", ""},
      {"older, history unreadable", Identified(1, "V02.80"), false, 2, true, "", ""},
      {"no answer", silent, false, false, false, "failed", "did not answer identification (command 37); nothing was"},
      {"no answer, main written before", silent, false, 1, false, "failed",
       "did not finish (verify-main) after its main controller was written, so the device is unfinished"},
      {"no access", silent, false, false, false, "failed", "this user may not open the device", true},
      {"newer, unfinished", Identified(1, "V02.82"), false, 1, false, "skipped",
       "run `quentaris-cli update --serial 100001 --force` to finish it"},
      {"newer, unfinished, forced", Identified(1, "V02.82"), true, 1, true, "", ""},
      {"held in its main bootloader", Held(TBootloader::Main), false, false, true, "", ""},
      {"held in its auxiliary bootloader", Held(TBootloader::Aux), false, false, true, "", ""},
      // update --all's rule: another variant is skipped, no variant is refused.
      {"held, of the other variant", Held(TBootloader::Main), false, false, false, "skipped",
       "it is a TQ-650, and this firmware is for the TQ", false, "QUENTARIS TQ-650"},
      {"held, of no variant", Held(TBootloader::Main), false, false, false, "skipped", "names neither variant", false,
       "QUENTARIS TQX", true},
  };
  for (const Case& c : cases) {
    TStationRules rules = Rules();
    rules.Force = c.Force;
    rules.History = [&c](const TListedDevice&) {
      THistoryWord word;
      word.Readable = c.History != 2;
      if (c.History == 1) {
        THistoryEntry e;
        e.Time = "2026-12-15T07:00:00Z";
        e.FailedStep = "verify-main";
        word.Unfinished = e;
      }
      return word;
    };
    TStationLoop loop(rules);
    const TStationStep step = loop.Pass({Usb(1, c.NoAccess, c.Description)}, At(0));
    ASSERT_EQ(step.Arrived.size(), 1u) << c.What;
    ASSERT_EQ(step.Identify, step.Arrived) << c.What;
    const std::size_t id = step.Arrived[0];
    EXPECT_EQ(loop.Identified(id, c.Device, At(1)), c.Update) << c.What;
    const TStationDevice* d = loop.Device(id);
    if (c.Update) {
      EXPECT_EQ(d->Phase, TStationPhase::Queued) << c.What;
      EXPECT_EQ(loop.StartUpdates(), std::vector<std::size_t>{id}) << c.What;
    } else {
      EXPECT_EQ(d->Phase, TStationPhase::Finished) << c.What;
      EXPECT_EQ(d->Outcome, c.Outcome) << c.What;
      EXPECT_EQ(d->Refused, c.Refused) << c.What;
      EXPECT_NE(d->Message.find(c.Says), std::string::npos) << c.What << ": " << d->Message;
      EXPECT_EQ(loop.Totals().at(c.Outcome), 1) << c.What;
      EXPECT_TRUE(loop.StartUpdates().empty()) << c.What;
    }
    // The USB identifiers stay those the bus listed.
    EXPECT_EQ(d->Device.Data.SN, "QT000001") << c.What;
    EXPECT_EQ(d->Device.Entry.PortPath, "1-1.1") << c.What;
  }
}

TEST(StationLoopTest, NeverTwiceWithoutAnUnplugInBetween) {
  TStationLoop loop(Rules());
  double t = 0;
  auto pass = [&](const std::vector<TUsbPresence>& listed) {
    t += 0.25;
    return loop.Pass(listed, At(t));
  };
  const std::size_t id = pass({Usb(1)}).Arrived.at(0);
  ASSERT_TRUE(loop.Identified(id, Identified(1), At(t)));
  ASSERT_EQ(loop.StartUpdates().size(), 1u);
  // The update's restarts take it off the bus: no departure, no second arrival.
  for (int k = 0; k < 100; ++k) {
    const TStationStep s = pass(k % 3 == 0 ? std::vector<TUsbPresence>{} : std::vector<TUsbPresence>{Usb(1)});
    EXPECT_TRUE(s.Arrived.empty() && s.Left.empty() && s.Identify.empty()) << k;
  }
  // It ended while restarting: off the bus shorter than the grace is still the same plug.
  loop.Finished(id, "updated", "now V2.81", true, At(t));
  EXPECT_TRUE(pass({}).Left.empty());
  EXPECT_TRUE(pass({Usb(1)}).Arrived.empty());
  EXPECT_EQ(loop.Device(id)->Phase, TStationPhase::Finished);
  // Seen back on the bus, its next absence is an unplug; plugged in again it is a new device.
  const TStationStep out = pass({});
  ASSERT_EQ(out.Left.size(), 1u);
  EXPECT_EQ(out.Left[0].Id, id);
  EXPECT_EQ(loop.Device(id), nullptr);
  const TStationStep again = pass({Usb(1)});
  ASSERT_EQ(again.Identify.size(), 1u);
  EXPECT_NE(again.Identify[0], id);
  EXPECT_EQ(loop.Totals().at("updated"), 1);

  // Not seen again within the grace: unplugged while restarting.
  TStationLoop late(Rules());
  const std::size_t other = late.Pass({Usb(2)}, At(0)).Arrived.at(0);
  ASSERT_TRUE(late.Identified(other, Identified(2), At(0)));
  late.StartUpdates();
  late.Finished(other, "failed", "verification of the auxiliary controller failed", true, At(10));
  EXPECT_TRUE(late.Pass({}, At(29)).Left.empty());
  EXPECT_EQ(late.Pass({}, At(30.5)).Left.size(), 1u);
  // An attempt that did not end in a restart: the first pass without it is its unplug.
  TStationLoop plain(Rules());
  const std::size_t third = plain.Pass({Usb(3)}, At(0)).Arrived.at(0);
  plain.Identified(third, Identified(3, "V02.81"), At(0));
  EXPECT_EQ(plain.Pass({}, At(0.25)).Left.size(), 1u);
}

// An update that waited for its device and gave up ("did not come back ... reconnect the device") has no
// restart left to wait for: the device is gone at once, and reconnected as the message asks, within the grace
// that a restart would get, it is a new arrival and is identified (and finished) again.
TEST(StationLoopTest, ADeviceReconnectedAfterItDidNotComeBackIsANewArrival) {
  TStationRules rules = Rules();
  // From its failure on, the history has its update as begun and not completed.
  bool failed = false;
  rules.History = [&failed](const TListedDevice&) {
    THistoryWord word;
    if (failed) {
      word.Unfinished = THistoryEntry{};
      word.Unfinished->FailedStep = "main-not-back";
    }
    return word;
  };
  TStationLoop loop(rules);
  const std::size_t id = loop.Pass({Usb(1)}, At(0)).Arrived.at(0);
  ASSERT_TRUE(loop.Identified(id, Identified(1), At(0)));
  ASSERT_EQ(loop.StartUpdates(), std::vector<std::size_t>{id});
  failed = true;
  loop.Finished(id, "failed", "did not come back within 12.5 s after restarting", false, At(13));
  const TStationStep gone = loop.Pass({}, At(13.25));
  ASSERT_EQ(gone.Left.size(), 1u);
  EXPECT_EQ(gone.Left[0].Id, id);
  EXPECT_TRUE(gone.NotStarted.empty());
  const TStationStep back = loop.Pass({Usb(1)}, At(15));
  ASSERT_EQ(back.Arrived.size(), 1u);
  EXPECT_EQ(back.Identify, back.Arrived);
  EXPECT_NE(back.Arrived[0], id);
  // Its new main controller reports the carried version; the history says it is unfinished: updated again.
  EXPECT_TRUE(loop.Identified(back.Arrived[0], Identified(1, "V02.81"), At(15.5)));
  EXPECT_EQ(loop.StartUpdates(), back.Arrived);
  EXPECT_EQ(loop.Totals().at("failed"), 1);
}

TEST(StationLoopTest, JobsLimitQueueAndStop) {
  TStationRules rules = Rules();
  rules.Jobs = 2;
  TStationLoop loop(rules);
  const TStationStep first = loop.Pass({Usb(1), Usb(2), Usb(3), Usb(4)}, At(0));
  ASSERT_EQ(first.Arrived.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    ASSERT_TRUE(loop.Identified(first.Arrived[k], Identified(static_cast<int>(k) + 1), At(0)));
  }
  const auto started = loop.StartUpdates();
  EXPECT_EQ(started, (std::vector<std::size_t>{first.Arrived[0], first.Arrived[1]}));
  EXPECT_TRUE(loop.StartUpdates().empty());
  // A queued device unplugged leaves the queue, with its outcome: not started.
  const TStationStep step = loop.Pass({Usb(1), Usb(2), Usb(4)}, At(1));
  ASSERT_EQ(step.Left.size(), 1u);
  EXPECT_EQ(step.Left[0].Device.Data.SN, "QT000003");
  EXPECT_EQ(step.NotStarted, std::vector<std::size_t>{first.Arrived[2]});
  EXPECT_EQ(step.Left[0].Outcome, "not-started");
  EXPECT_EQ(step.Left[0].Message, "not started: unplugged before its turn");
  EXPECT_EQ(loop.Totals().at("not-started"), 1);
  loop.Finished(started[0], "updated", "now V2.81", false, At(2));
  EXPECT_EQ(loop.StartUpdates(), std::vector<std::size_t>{first.Arrived[3]});
  EXPECT_TRUE(loop.Busy());
  // Stopping: nothing new is taken, and nothing more starts; a device whose identification ends meanwhile and
  // calls for an update is not started, and says so.
  const TStationStep more = loop.Pass({Usb(1), Usb(2), Usb(4), Usb(5)}, At(3));
  ASSERT_EQ(more.Arrived.size(), 1u);
  EXPECT_TRUE(loop.Stop(At(3)).empty());
  EXPECT_FALSE(loop.Identified(more.Arrived[0], Identified(5), At(3)));
  EXPECT_EQ(loop.Device(more.Arrived[0])->Outcome, "not-started");
  EXPECT_EQ(loop.Totals().at("not-started"), 2);
  EXPECT_TRUE(loop.Pass({Usb(1), Usb(2), Usb(4), Usb(5), Usb(6)}, At(4)).Arrived.empty());
  loop.Finished(started[1], "interrupted", "interrupted before the auxiliary controller", false, At(5));
  loop.Finished(first.Arrived[3], "updated", "now V2.81", false, At(5));
  EXPECT_FALSE(loop.Busy());
  EXPECT_EQ(loop.Totals().at("updated"), 2);
  EXPECT_EQ(loop.Totals().at("interrupted"), 1);
}

TEST(StationLoopTest, DevicesWaitingTheirTurnAtTheStopAreNotStarted) {
  TStationLoop loop(Rules());
  const TStationStep step = loop.Pass({Usb(1), Usb(2), Usb(3)}, At(0));
  for (std::size_t id : step.Arrived) ASSERT_TRUE(loop.Identified(id, Identified(static_cast<int>(id) + 1), At(0)));
  ASSERT_EQ(loop.StartUpdates(), std::vector<std::size_t>{step.Arrived[0]});
  const std::vector<std::size_t> waiting = loop.Stop(At(1));
  EXPECT_EQ(waiting, (std::vector<std::size_t>{step.Arrived[1], step.Arrived[2]}));
  for (std::size_t id : waiting) {
    EXPECT_EQ(loop.Device(id)->Outcome, "not-started");
    EXPECT_NE(loop.Device(id)->Message.find("not started"), std::string::npos);
  }
  EXPECT_EQ(loop.Totals().at("not-started"), 2);
  EXPECT_TRUE(loop.StartUpdates().empty());
}

// Two adapters with one USB serial number cannot be told apart: neither is updated, whenever the second came.
TEST(StationLoopTest, TwinsWithOneUsbSerialAreBothRefused) {
  const std::string says = "2 devices have the USB serial number QT000001; connect only one of them";
  {
    TStationLoop loop(Rules());
    const TStationStep step = loop.Pass({Usb(1), Usb(2), Usb(1)}, At(0));
    ASSERT_EQ(step.Arrived.size(), 3u);
    EXPECT_EQ(step.Identify.size(), 1u);  // only the one with a serial of its own
    ASSERT_EQ(step.Finished.size(), 2u);
    for (std::size_t id : step.Finished) {
      EXPECT_EQ(loop.Device(id)->Outcome, "failed");
      EXPECT_NE(loop.Device(id)->Message.find(says), std::string::npos) << loop.Device(id)->Message;
    }
    // Still there: nothing new; both gone: both leave.
    const TStationStep again = loop.Pass({Usb(1), Usb(2), Usb(1)}, At(0.25));
    EXPECT_TRUE(again.Arrived.empty() && again.Finished.empty() && again.Left.empty());
    EXPECT_EQ(loop.Pass({Usb(2)}, At(0.5)).Left.size(), 2u);
    EXPECT_EQ(loop.Totals().at("failed"), 2);
  }
  // The twin comes while the first waits for its turn, or while it is being identified.
  for (const bool queued : {true, false}) {
    TStationLoop loop(Rules());
    const std::size_t id = loop.Pass({Usb(1)}, At(0)).Arrived.at(0);
    if (queued) {
      ASSERT_TRUE(loop.Identified(id, Identified(1), At(0)));
    }
    const TStationStep step = loop.Pass({Usb(1), Usb(1)}, At(0.25));
    ASSERT_EQ(step.Arrived.size(), 1u) << queued;
    if (queued) {
      EXPECT_EQ(step.Finished.size(), 2u);
    } else {
      EXPECT_EQ(step.Finished.size(), 1u);
      EXPECT_FALSE(loop.Identified(id, Identified(1), At(0.5)));
    }
    EXPECT_EQ(loop.Device(id)->Outcome, "failed") << queued;
    EXPECT_NE(loop.Device(id)->Message.find(says), std::string::npos) << loop.Device(id)->Message;
    EXPECT_TRUE(loop.StartUpdates().empty()) << queued;
  }
}

}  // namespace
}  // namespace quentaris
