// Tests of the scanning thread against the simulated bus, with a stand-in window that publishes as the real
// one does.
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DevUtils.h"
#include "ScanPublication.h"
#include "SimBus.h"
#include "TrdScanIdent.h"
#include "WindowThreadTestUtil.h"

namespace quentaris {
namespace {

using sim::SimBus;
using sim::SimFaults;
using sim::SimModel;
using test::PumpUntil;

SimModel Model(const std::string& usbSerial, int32_t serialNo,
               const std::string& description = "QUENTARIS TQ") {
  SimModel m;
  m.UsbSerial = usbSerial;
  m.SerialNo = serialNo;
  m.Description = description;
  return m;
}

// The window's side of a publication, as the main window does it; runs only in the test's main thread.
struct StandInWindow {
  std::vector<TDeviceData> DevLst;
  bool DevLstUpd = true;
  int DevLstIdx = -1;
  std::vector<std::u16string> Items;
  int Selected = -1;

  int Publications = 0;
  int Rebuilds = 0;
  int SelectClicks = 0;
  bool OffWindowThread = false;
  std::vector<std::string> Events;
  // Step k runs at the end of publication k (from 1), while the scanning thread waits for it.
  std::map<int, std::function<void()>> AfterPublication;
  std::thread::id WindowThread = std::this_thread::get_id();

  [[nodiscard]] std::u16string Text() const {
    return Selected >= 0 ? Items[static_cast<size_t>(Selected)] : u"";
  }
  [[nodiscard]] std::vector<std::string> Serials() const {
    std::vector<std::string> out;
    for (const auto& d : DevLst) {
      out.push_back(d.SN);
    }
    return out;
  }

  void PublishScan(const std::vector<TDeviceData>& scan) {
    OffWindowThread |= std::this_thread::get_id() != WindowThread;
    ++Publications;
    Events.push_back("publication");
    if (ScanChanged(scan, DevLst, DevLstUpd)) {
      ++Rebuilds;
      DevLst = scan;
      TSelectList list = BuildSelectList(DevLst, Text());
      Items = std::move(list.Items);
      Selected = list.Selected;
      CMB_SelectClick();
    }
    if (auto step = AfterPublication.find(Publications); step != AfterPublication.end()) {
      step->second();
    }
  }

  void CMB_SelectClick() {
    ++SelectClicks;
    DevLstIdx = FindDeviceBySns(DevLst, Text());
  }
};

class ScanThreadTest : public ::testing::Test {
 protected:
  ScanThreadTest() {
    ctx.Link.SetBackend(bus);
    ctx.Link.ReportSwitch = false;
    ctx.LanguageId = LangEnglish;
  }

  ~ScanThreadTest() override {
    // Stop as the window's destruction does, and let the worker finish before the context goes.
    scan.SetOnTerminate({});
    scan.Terminate();
    EXPECT_TRUE(PumpUntil(*queue, [&] { return scan.Finished(); }));
  }

  void StartScan() {
    auto thread = TTrdScanIdent::Create(
        true, ctx, queue, [this](const std::vector<TDeviceData>& s) { win.PublishScan(s); },
        TClockSleep{nullptr, [this](std::chrono::milliseconds ms) {
                      EXPECT_EQ(ms, TTrdScanIdent::kCycleSleep);
                      if (auto step = onSleep.find(++sleeps); step != onSleep.end()) {
                        step->second();
                      }
                    }});
    if (onNoAccess) thread->SetOnNoAccess(onNoAccess);
    scan = thread->Handle();
    thread->Start();
  }

  void RunPublications(int n) {
    ASSERT_TRUE(PumpUntil(*queue, [&] { return win.Publications >= n; }));
    EXPECT_FALSE(win.OffWindowThread);
  }

  TContext ctx;
  std::shared_ptr<SimBus> bus = std::make_shared<SimBus>();
  std::shared_ptr<TWindowQueue> queue = std::make_shared<TWindowQueue>();
  StandInWindow win;
  TThreadHandle scan;
  // Set before StartScan: the window's step for devices this user may not open, and what it was handed.
  TPublishNoAccessFn onNoAccess;
  std::vector<std::vector<std::string>> handedNoAccess;
  // Sleep k (from 1) of the scanning thread runs step k on that thread.
  std::map<int, std::function<void()>> onSleep;
  std::atomic<int> sleeps{0};
};

TEST_F(ScanThreadTest, NoDeviceAtStartFirstPublicationStillRebuilds) {
  StartScan();
  RunPublications(2);
  EXPECT_EQ(win.Rebuilds, 1);
  EXPECT_EQ(win.SelectClicks, 1);
  EXPECT_TRUE(win.Items.empty());
  EXPECT_EQ(win.Selected, -1);
  EXPECT_EQ(win.DevLstIdx, -1);
  EXPECT_FALSE(win.DevLstUpd);
}

TEST_F(ScanThreadTest, SecondDevicePluggedSelectionKeptByText) {
  bus->Plug(Model("QTA", 999));
  win.AfterPublication[1] = [&] {
    EXPECT_EQ(win.Text(), u"999");
    bus->Plug(Model("QTB", 1000));
  };
  StartScan();
  RunPublications(3);
  EXPECT_EQ(win.Rebuilds, 2);
  EXPECT_EQ(win.Serials(), (std::vector<std::string>{"QTA", "QTB"}));
  EXPECT_EQ(win.Items, (std::vector<std::u16string>{u"1000", u"999"}));
  EXPECT_EQ(win.Text(), u"999");
  EXPECT_EQ(win.DevLstIdx, 0);
}

TEST_F(ScanThreadTest, SelectedDeviceUnpluggedFirstRemainingInTextOrderSelected) {
  bus->Plug(Model("QTA", 999));
  auto b = bus->Plug(Model("QTB", 1000));
  bus->Plug(Model("QTC", 1500));
  win.AfterPublication[1] = [&] {
    EXPECT_EQ(win.Text(), u"1000");
    bus->Unplug(b);
  };
  StartScan();
  RunPublications(2);
  EXPECT_EQ(win.Rebuilds, 2);
  EXPECT_EQ(win.Items, (std::vector<std::u16string>{u"1500", u"999"}));
  EXPECT_EQ(win.Text(), u"1500");
  EXPECT_EQ(win.DevLstIdx, 1);
}

TEST_F(ScanThreadTest, LastDeviceUnpluggedListEmptiedNothingSelected) {
  auto a = bus->Plug(Model("QTA", 999));
  win.AfterPublication[1] = [&] {
    EXPECT_EQ(win.DevLstIdx, 0);
    bus->Unplug(a);
  };
  StartScan();
  RunPublications(2);
  EXPECT_EQ(win.Rebuilds, 2);
  EXPECT_EQ(win.SelectClicks, 2);
  EXPECT_TRUE(win.DevLst.empty());
  EXPECT_TRUE(win.Items.empty());
  EXPECT_EQ(win.DevLstIdx, -1);
}

TEST_F(ScanThreadTest, OnlyDescriptionsStartingWithTheExactFilterAreListed) {
  bus->Plug(Model("LOWER", 1, "quentaris tq"));
  bus->Plug(Model("SHORT", 2, "QUENTARIS T"));
  bus->PlugForeign("FT232R USB UART", "FOREIGN");
  bus->Plug(Model("EXACT", 3));
  bus->Plug(Model("LONGER", 4, "QUENTARIS TQ-650"));
  StartScan();
  RunPublications(1);
  EXPECT_EQ(win.Serials(), (std::vector<std::string>{"EXACT", "LONGER"}));
  ASSERT_EQ(win.DevLst.size(), 2U);
  EXPECT_EQ(win.DevLst[0].Idx, 3);
  EXPECT_EQ(win.DevLst[0].Name, "QUENTARIS TQ");
  EXPECT_EQ(win.DevLst[0].SNS, "3");
  EXPECT_EQ(win.DevLst[1].Idx, 4);
}

// A device this user may not open is handed over after each publication, in the window's thread, for as long
// as it is there; it is never identified and never listed. Other products without access are no concern.
TEST_F(ScanThreadTest, DevicesWithoutAccessAreHandedOverAfterEachPublication) {
  bus->Plug(Model("QTA", 999));
  bus->Plug(Model("QTB", 1000));
  bus->PlugForeign("FT232R USB UART", "FOREIGN");
  bus->SetNoAccess("QTB", true);
  bus->SetNoAccess("FOREIGN", true);
  // Kept by the fixture: the hand-over also runs while the fixture winds the thread down.
  auto& handed = handedNoAccess;
  onNoAccess = [this](const std::vector<TLinkEntry>& noAccess) {
    EXPECT_EQ(std::this_thread::get_id(), win.WindowThread);
    EXPECT_EQ(win.Events.back(), "publication");  // the pass's publication came first
    win.Events.push_back("no access");
    std::vector<std::string> serials;
    serials.reserve(noAccess.size());
    for (const auto& e : noAccess) serials.push_back(e.Serial);
    handedNoAccess.push_back(serials);
  };
  win.AfterPublication[2] = [&] {
    EXPECT_EQ(win.Serials(), std::vector<std::string>{"QTA"});
    bus->SetNoAccess("QTB", false);
  };
  StartScan();
  ASSERT_TRUE(PumpUntil(*queue, [&] { return handed.size() >= 4; }));
  const std::vector<std::string> qtb{"QTB"};
  EXPECT_EQ(handed[0], qtb);
  EXPECT_EQ(handed[1], qtb);
  EXPECT_TRUE(handed[2].empty());
  EXPECT_EQ(win.Serials(), (std::vector<std::string>{"QTA", "QTB"}));
}

TEST_F(ScanThreadTest, ReorderedDriverListRebuildsAndSelectionFollowsText) {
  bus->Plug(Model("QTA", 999));
  bus->Plug(Model("QTB", 1000));
  win.AfterPublication[1] = [&] {
    EXPECT_EQ(win.DevLstIdx, 1);  // "1000" is first in text order, second in the driver's list
    bus->Reverse();
  };
  StartScan();
  RunPublications(3);
  EXPECT_EQ(win.Rebuilds, 2);
  EXPECT_EQ(win.Serials(), (std::vector<std::string>{"QTB", "QTA"}));
  EXPECT_EQ(win.Text(), u"1000");
  EXPECT_EQ(win.DevLstIdx, 0);
  EXPECT_EQ(win.DevLst[0].Idx, 0);
}

TEST_F(ScanThreadTest, DeviceFailingIdentificationForOnePassDropsOutForOneCycle) {
  auto a = bus->Plug(Model("QTA", 999));
  bus->Plug(Model("QTB", 1000));
  SimFaults silent;
  silent.NoReply = true;
  win.AfterPublication[1] = [&] { a->SetFaults(silent); };
  win.AfterPublication[2] = [&] {
    EXPECT_EQ(win.Serials(), (std::vector<std::string>{"QTB"}));
    a->SetFaults({});
  };
  StartScan();
  RunPublications(4);
  EXPECT_EQ(win.Rebuilds, 3);  // the first (forced) one, then out and back in
  EXPECT_EQ(win.Serials(), (std::vector<std::string>{"QTA", "QTB"}));
}

TEST_F(ScanThreadTest, UnchangedScanLeavesPublishedRecordsAloneUntilForced) {
  auto a = bus->Plug(Model("QTA", 999));
  win.AfterPublication[1] = [&] {
    SimModel m = a->Model();
    m.Battery = 12;
    a->SetModel(m);
  };
  win.AfterPublication[2] = [&] {
    EXPECT_EQ(win.DevLst[0].Battery, 87);
    EXPECT_EQ(win.Rebuilds, 1);
    win.DevLstUpd = true;
  };
  StartScan();
  RunPublications(3);
  EXPECT_EQ(win.Rebuilds, 2);
  EXPECT_EQ(win.DevLst[0].Battery, 12);
}

TEST_F(ScanThreadTest, RecordsCarryIdentificationAndTheLastCalibrationRead) {
  SimModel older = Model("OLD", 7);
  older.SwVer = 0x0158;  // V02.18: calibration read during identification
  older.IOutCal = {100, 2000, 100, 2000};
  SimModel newer = Model("NEW", 8);
  newer.STy = 55;  // no battery reading
  newer.Ty = 2;
  bus->Plug(older);
  bus->Plug(newer);
  StartScan();
  RunPublications(1);
  ASSERT_EQ(win.DevLst.size(), 2U);
  const TIOutCal cal{100, 2000, 100, 2000};
  EXPECT_EQ(win.DevLst[0].IOutCal, cal);
  EXPECT_EQ(win.DevLst[0].Sw, "V02.18");
  EXPECT_EQ(win.DevLst[1].IOutCal, cal);  // the newer device read none; the last values carry over
  EXPECT_EQ(win.DevLst[1].Battery, 0);    // nothing read, nothing taken over from the device before
  EXPECT_EQ(win.DevLst[1].Name, "QUENTARIS TQ");
}

TEST_F(ScanThreadTest, DeviceWithoutBatteryReadingGetsNoneFromTheDeviceBeforeInThePass) {
  SimModel mobile = Model("BAT", 7);
  mobile.Battery = 42;
  SimModel noBattery = Model("NOBAT", 8);
  noBattery.Ty = 2;
  noBattery.STy = 55;
  noBattery.Battery = 99;  // on the wire, but a device of this type is not read for it
  bus->Plug(mobile);
  bus->Plug(noBattery);
  bus->Plug(Model("BAT2", 9));
  StartScan();
  RunPublications(1);
  ASSERT_EQ(win.Serials(), (std::vector<std::string>{"BAT", "NOBAT", "BAT2"}));
  EXPECT_EQ(win.DevLst[0].Battery, 42);
  EXPECT_EQ(win.DevLst[1].Battery, 0);
  EXPECT_EQ(win.DevLst[2].Battery, 87);
  EXPECT_EQ(win.DevLst[1].SNS, "8");
  EXPECT_EQ(win.DevLst[1].Idx, 1);
}

TEST_F(ScanThreadTest, DeviceCountFailingEmptiesTheList) {
  bus->Plug(Model("QTA", 999));
  win.AfterPublication[1] = [&] { bus->SetCountFails(true); };
  win.AfterPublication[2] = [&] { bus->SetCountFails(false); };
  StartScan();
  RunPublications(2);
  EXPECT_TRUE(win.DevLst.empty());
  RunPublications(3);
  EXPECT_EQ(win.Serials(), (std::vector<std::string>{"QTA"}));
  EXPECT_EQ(win.Rebuilds, 3);
}

struct StopCase {
  const char* Name;
  bool DuringSleep;  // else while the window handles the first publication (after the pass)
  int Publications;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.Name; }

class ScanStopTest : public ScanThreadTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ScanStopTest, EndHandlerRunsInWindowThreadAfterTheLastPublication) {
  const StopCase& c = GetParam();
  bus->Plug(Model("QTA", 999));
  int handlerRuns = 0;
  std::thread::id handlerOn;
  if (c.DuringSleep) {
    onSleep[1] = [&] { scan.Terminate(); };
  } else {
    win.AfterPublication[1] = [&] { scan.Terminate(); };
  }
  StartScan();
  scan.SetOnTerminate([&] {
    ++handlerRuns;
    handlerOn = std::this_thread::get_id();
    win.Events.push_back("end");
  });
  ASSERT_TRUE(PumpUntil(*queue, [&] { return handlerRuns > 0; }));
  ASSERT_TRUE(scan.WaitFor(std::chrono::steady_clock::now() + test::kHangGuard));
  queue->ProcessPending();
  std::vector<std::string> expected(static_cast<size_t>(c.Publications), "publication");
  expected.emplace_back("end");
  EXPECT_EQ(win.Events, expected);
  EXPECT_EQ(handlerRuns, 1);
  EXPECT_EQ(handlerOn, std::this_thread::get_id());
}

INSTANTIATE_TEST_SUITE_P(Stops, ScanStopTest,
                         ::testing::Values(StopCase{"DuringSleepOneMorePass", true, 2},
                                           StopCase{"AfterPassNoMorePass", false, 1}),
                         [](const auto& p) { return std::string(p.param.Name); });

TEST_F(ScanThreadTest, DestroyedWindowWhileAPublicationWaitsGetsNone) {
  bus->Plug(Model("QTA", 999));
  std::atomic<bool> queued{false};
  queue->SetWakeUp([&] { queued = true; });
  StartScan();
  ASSERT_TRUE(test::WaitFor([&] { return queued.load(); }));
  // The window's destruction: clear the end handler, ask to stop, go away without waiting.
  scan.SetOnTerminate({});
  scan.Terminate();
  queue->Close();
  EXPECT_TRUE(scan.WaitFor(std::chrono::steady_clock::now() + test::kHangGuard));
  EXPECT_EQ(queue->ProcessPending(), 0U);
  EXPECT_EQ(win.Publications, 0);
}

TEST_F(ScanThreadTest, WindowGoneWithoutStopRequestEndsTheThread) {
  bus->Plug(Model("QTA", 999));
  int handlerRuns = 0;
  StartScan();
  scan.SetOnTerminate([&] { ++handlerRuns; });
  queue->Close();
  EXPECT_TRUE(scan.WaitFor(std::chrono::steady_clock::now() + test::kHangGuard));
  EXPECT_EQ(win.Publications, 0);
  EXPECT_EQ(handlerRuns, 0);
}

}  // namespace
}  // namespace quentaris
