// The station's parts on their own, in virtual time: what each device gets, once per plug, restarts that
// are no unplug, the job limit, stopping; the plug schedule; the session report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "SimSchedule.h"
#include "StationLoop.h"
#include "StationReport.h"

namespace quentaris::cli {
namespace {

using TTime = std::chrono::steady_clock::time_point;

TTime At(double seconds) {
  return TTime(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
}

TUsbPresence Usb(int k, bool noAccess = false) {
  TUsbPresence u;
  u.Name = "QUENTARIS TQ";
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
    bool Unfinished;
    bool Update;
    const char* Outcome;
    const char* Says;
    bool NoAccess = false;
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
      {"no answer", silent, false, false, false, "failed", "did not answer identification"},
      {"no access", silent, false, false, false, "failed", "this user may not open the device", true},
  };
  for (const Case& c : cases) {
    TStationRules rules = Rules();
    rules.Force = c.Force;
    rules.Unfinished = [&c](const TDeviceData&) { return c.Unfinished; };
    TStationLoop loop(rules);
    const TStationStep step = loop.Pass({Usb(1, c.NoAccess)}, At(0));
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
  late.Finished(other, "failed", "did not come back", true, At(10));
  EXPECT_TRUE(late.Pass({}, At(29)).Left.empty());
  EXPECT_EQ(late.Pass({}, At(30.5)).Left.size(), 1u);
  // An attempt that did not end in a restart: the first pass without it is its unplug.
  TStationLoop plain(Rules());
  const std::size_t third = plain.Pass({Usb(3)}, At(0)).Arrived.at(0);
  plain.Identified(third, Identified(3, "V02.81"), At(0));
  EXPECT_EQ(plain.Pass({}, At(0.25)).Left.size(), 1u);
}

TEST(StationLoopTest, JobsLimitQueueAndStop) {
  TStationRules rules = Rules();
  rules.Jobs = 2;
  TStationLoop loop(rules);
  const TStationStep first = loop.Pass({Usb(1), Usb(2), Usb(3), Usb(4), Usb(1)}, At(0));
  ASSERT_EQ(first.Arrived.size(), 4u);  // a device listed twice is one device
  for (std::size_t k = 0; k < 4; ++k) {
    ASSERT_TRUE(loop.Identified(first.Arrived[k], Identified(static_cast<int>(k) + 1), At(0)));
  }
  const auto started = loop.StartUpdates();
  EXPECT_EQ(started, (std::vector<std::size_t>{first.Arrived[0], first.Arrived[1]}));
  EXPECT_TRUE(loop.StartUpdates().empty());
  // A queued device unplugged leaves the queue.
  const TStationStep step = loop.Pass({Usb(1), Usb(2), Usb(4)}, At(1));
  ASSERT_EQ(step.Left.size(), 1u);
  EXPECT_EQ(step.Left[0].Device.Data.SN, "QT000003");
  loop.Finished(started[0], "updated", "now V2.81", false, At(2));
  EXPECT_EQ(loop.StartUpdates(), std::vector<std::size_t>{first.Arrived[3]});
  EXPECT_TRUE(loop.Busy());
  // Stopping: nothing new is taken, and nothing more starts.
  const TStationStep more = loop.Pass({Usb(1), Usb(2), Usb(4), Usb(5)}, At(3));
  ASSERT_EQ(more.Arrived.size(), 1u);
  EXPECT_TRUE(loop.Stop(At(3)).empty());
  EXPECT_FALSE(loop.Identified(more.Arrived[0], Identified(5), At(3)));
  EXPECT_EQ(loop.Device(more.Arrived[0])->Outcome, "");
  EXPECT_TRUE(loop.Pass({Usb(1), Usb(2), Usb(4), Usb(5), Usb(6)}, At(4)).Arrived.empty());
  loop.Finished(started[1], "interrupted", "interrupted before the auxiliary controller", false, At(5));
  loop.Finished(first.Arrived[3], "updated", "now V2.81", false, At(5));
  EXPECT_FALSE(loop.Busy());
  EXPECT_EQ(loop.Totals().at("updated"), 2);
  EXPECT_EQ(loop.Totals().at("interrupted"), 1);
}

TEST(SimScheduleTest, ReadsTheScriptAndRefusesWhatItCannotRead) {
  std::istringstream good(
      "# comment\n"
      "0 plug 1\n"
      "2.5 plug 2 version=V2.81 battery=40   # same device type, newer firmware\n"
      "1 plug 3 variant=TQ-650 fault=aux-verify restart=0.5\n"
      "30 unplug 1\n"
      "\n"
      "31 stop\n");
  std::vector<TScheduleEvent> events;
  std::string error;
  ASSERT_TRUE(ParseSchedule(good, events, error)) << error;
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1].Device, 3);  // in order of time
  EXPECT_EQ(events[2].Properties.at("version"), "V2.81");
  EXPECT_EQ(events[3].Kind, TScheduleEvent::TKind::Unplug);
  EXPECT_EQ(events[4].Kind, TScheduleEvent::TKind::Stop);

  const char* bad[] = {"x plug 1",       "1 plug",           "1 plug 0",           "1 jump 1",
                       "1 plug 1 color=red", "1 plug 1 version=2.81", "1 unplug 1 battery=3", "-1 plug 1",
                       "1 stop now",     "1 plug 1 battery=101"};
  for (const char* line : bad) {
    std::istringstream in(std::string("0 plug 9\n") + line + "\n");
    EXPECT_FALSE(ParseSchedule(in, events, error)) << line;
    EXPECT_NE(error.find("line 2"), std::string::npos) << line << ": " << error;
  }

  // Played against a bus: the same device object comes back, with what was set on it.
  auto bus = std::make_shared<sim::SimBus>();
  TSimSchedule schedule(
      [] {
        std::istringstream in("0 plug 1 version=V2.79\n1 plug 2\n2 unplug 1\n3 plug 1 battery=5\n4 stop\n");
        std::vector<TScheduleEvent> e;
        std::string err;
        ParseSchedule(in, e, err);
        return e;
      }(),
      bus);
  EXPECT_FALSE(schedule.Apply(std::chrono::milliseconds(500)));
  ASSERT_EQ(bus->Devices().size(), 1u);
  const auto first = bus->Devices()[0];
  EXPECT_EQ(first->Model().UsbSerial, "QT000001");
  EXPECT_EQ(first->Model().SerialNo, 100001);
  EXPECT_EQ(first->Model().SwVer, 0x01B9);
  EXPECT_FALSE(schedule.Apply(std::chrono::milliseconds(2000)));
  ASSERT_EQ(bus->Devices().size(), 1u);
  EXPECT_EQ(bus->Devices()[0]->Model().UsbSerial, "QT000002");
  EXPECT_TRUE(schedule.Apply(std::chrono::seconds(10)));
  EXPECT_TRUE(schedule.Done());
  EXPECT_FALSE(schedule.Apply(std::chrono::seconds(11)));  // a stop is due once
  ASSERT_EQ(bus->Devices().size(), 2u);
  EXPECT_EQ(bus->Devices()[1], first);
  EXPECT_EQ(first->Model().Battery, 5);
  EXPECT_EQ(first->Model().SwVer, 0x01B9);
}

TEST(StationReportTest, CsvAndJsonRewrittenWholeOnEveryChange) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "quentaris-station-report";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  TDeviceResult ok;
  ok.Device = Identified(1);
  ok.Device.Data.SN = "QT000001";
  ok.Device.Data.Name = "QUENTARIS TQ";
  ok.Outcome = "updated";
  ok.Ran = true;
  ok.Update.Ok = true;
  ok.Update.BackAfterAux = true;
  ok.Update.SwAfter = "V02.81";
  ok.Message = "now V2.81";
  TDeviceResult odd = ok;
  odd.Outcome = "failed";
  odd.Update.Ok = false;
  odd.Update.BackAfterAux = false;
  odd.Message = "a \"quoted\" reason, with a comma\nand a line break";
  const std::map<std::string, int> counts{{"updated", 1}, {"failed", 1}};
  for (const char* name : {"r.csv", "r.json"}) {
    const std::string path = (dir / name).string();
    TStationReport report(path, TCarried{u"V2.81", true}, "2026-12-15T07:00:00.000Z");
    std::string error;
    ASSERT_TRUE(report.Write(counts, error)) << error;
    report.Add(ok, "2026-12-15T07:01:00.000Z");
    report.Add(odd, "2026-12-15T07:02:00.000Z");
    ASSERT_TRUE(report.Write(counts, error)) << error;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (std::string(name).ends_with(".json")) {
      const auto doc = nlohmann::json::parse(text.str());
      ASSERT_EQ(doc["attempts"].size(), 2u);
      EXPECT_EQ(doc["attempts"][0]["version_after"], "V2.81");
      EXPECT_TRUE(doc["attempts"][1]["version_after"].is_null());
      EXPECT_EQ(doc["counts"]["failed"], 1);
    } else {
      std::string header;
      std::getline(text, header);
      EXPECT_EQ(header.rfind("time,usb_serial,usb_port,description,device_serial,", 0), 0u) << header;
      EXPECT_NE(text.str().find(",V2.80,V2.81,V2.81,updated,0,none,0,now V2.81,"), std::string::npos) << text.str();
      EXPECT_NE(text.str().find("\"a \"\"quoted\"\" reason, with a comma\nand a line break\""), std::string::npos)
          << text.str();
    }
  }
  // Nothing but the two reports: the temporary files went by rename.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2);
  // A report that cannot be written says so.
  TStationReport nowhere((dir / "missing" / "r.csv").string(), TCarried{u"V2.81", true}, "");
  std::string error;
  EXPECT_FALSE(nowhere.Write(counts, error));
  EXPECT_NE(error.find("missing"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quentaris::cli
