// The libftdi backend end to end against FT232R chips emulated on usbfs nodes (run under umockdev-wrapper).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "DevUtils.h"
#include "DeviceList.h"
#include "FtdiBackend.h"
#include "FtdiEmu.h"
#include "HeadlessHost.h"
#include "RealBackends.h"
#include "Resources.h"
#include "ScanPublication.h"
#include "SimDevice.h"
#include "UpdateRun.h"
#include "UpdateSequence.h"
#include "UserRights.h"

namespace quentaris {
namespace {

using namespace std::chrono_literals;
using test::FtdiTestbed;

class FtdiLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FtdiTestbed::Available()) GTEST_SKIP() << "needs the umockdev preload (umockdev-wrapper)";
    m_Bed = std::make_unique<FtdiTestbed>();
    m_Device = std::make_shared<sim::SimDevice>();
    // Plugged out of bus order, with a foreign FTDI product whose id libftdi's own finder does not know,
    // behind a hub (its port path has two numbers).
    m_Main = m_Bed->Plug("1-3", 0x6001, "QUENTARIS TQ", "QT000001", m_Device);
    m_Foreign = m_Bed->Plug("1-1.4", 0x6015, "USB Serial Converter", "FT000042", nullptr);
    std::string error;
    m_Backend = FtdiBackend::Create(error);
    ASSERT_NE(m_Backend, nullptr) << error;
    m_Ctx.Link.SetBackend(m_Backend);
    m_Ctx.Link.ReportSwitch = false;
    m_Ctx.Ui = &m_Ui;
    m_Ctx.FindResource = FindEmbeddedResource;
  }
  void TearDown() override {
    m_Ctx.Link.UsbClose(false);
    m_Ctx.Link.SetBackend(nullptr);
    m_Backend.reset();
    m_Bed.reset();
  }

  std::unique_ptr<FtdiTestbed> m_Bed;
  std::shared_ptr<sim::SimDevice> m_Device;
  int m_Main = -1;
  int m_Foreign = -1;
  std::shared_ptr<FtdiBackend> m_Backend;
  HeadlessUi m_Ui;
  TContext m_Ctx;
};

TEST_F(FtdiLink, ListsEveryFtdiDeviceInBusOrderWithItsStrings) {
  uint32_t count = 0;
  ASSERT_EQ(m_Ctx.Link.UsbDeviceCount(count), FT_OK);
  ASSERT_EQ(count, 2u);
  const struct {
    const char* Description;
    const char* Serial;
  } expected[] = {{"USB Serial Converter", "FT000042"}, {"QUENTARIS TQ", "QT000001"}};
  for (uint32_t i = 0; i < count; ++i) {
    std::string description;
    std::string serial;
    EXPECT_EQ(m_Ctx.Link.UsbDescriptionByIndex(i, description), FT_OK);
    EXPECT_EQ(m_Ctx.Link.UsbSerialByIndex(i, serial), FT_OK);
    EXPECT_EQ(description, expected[i].Description);
    EXPECT_EQ(serial, expected[i].Serial);
  }
  std::string text;
  EXPECT_EQ(m_Ctx.Link.UsbSerialByIndex(2, text), FT_DEVICE_NOT_FOUND);
  // One enumeration gives the same table, with where each chip is plugged; the hubs are no FTDI devices.
  std::vector<TLinkEntry> entries;
  ASSERT_EQ(m_Ctx.Link.UsbSnapshot(entries), FT_OK);
  ASSERT_EQ(entries.size(), 2u);
  const char* const ports[] = {"1-1.4", "1-3"};
  const uint16_t products[] = {0x6015, 0x6001};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].Status, FT_OK);
    EXPECT_EQ(entries[i].Description, expected[i].Description);
    EXPECT_EQ(entries[i].Serial, expected[i].Serial);
    EXPECT_FALSE(entries[i].NoAccess);
    EXPECT_EQ(entries[i].VendorId, 0x0403);
    EXPECT_EQ(entries[i].ProductId, products[i]);
    EXPECT_EQ(entries[i].PortPath, ports[i]);
  }
  // Reading the strings leaves the serial driver where it is and sends the chip nothing.
  EXPECT_TRUE(m_Bed->KernelDriverBound(m_Main));
  EXPECT_TRUE(m_Bed->KernelDriverBound(m_Foreign));
  EXPECT_TRUE(m_Bed->Trace(m_Main).Controls.empty());
}

// Modem-control requests carry a mask in the high byte and the levels in the low byte.
bool RaisesDtrOrRts(const test::FtdiControl& c) {
  return c.Request == 0x01 && (((c.Value & 0x0100) != 0 && (c.Value & 0x01) != 0) ||
                               ((c.Value & 0x0200) != 0 && (c.Value & 0x02) != 0));
}

TEST_F(FtdiLink, IdentifiesTheDeviceWithoutPulsingTheModemLines) {
  TDeviceData rec;
  rec.Idx = test::FindDevice(m_Ctx, "QT000001");
  ASSERT_EQ(rec.Idx, 1);
  ASSERT_TRUE(IdentifyDevice(m_Ctx, rec));
  EXPECT_EQ(rec.SNS, "100001");
  EXPECT_EQ(rec.Battery, 87);
  EXPECT_FALSE(m_Ctx.Link.IsOpen());

  const auto trace = m_Bed->Trace(m_Main);
  EXPECT_EQ(std::count_if(trace.Controls.begin(), trace.Controls.end(), RaisesDtrOrRts), 0);
  // Both lines go low before the first byte leaves.
  const auto firstOut = std::find(trace.Events.begin(), trace.Events.end(), "out") - trace.Events.begin();
  std::size_t ctl = 0;
  bool clearedBeforeOut = false;
  for (long i = 0; i < firstOut; ++i) {
    if (trace.Events[static_cast<std::size_t>(i)] != "ctl") continue;
    const auto& c = trace.Controls[ctl++];
    if (c.Request == 0x01 && (c.Value & 0x0300) == 0x0300) clearedBeforeOut = true;
  }
  EXPECT_TRUE(clearedBeforeOut);
  const bool latencyOne = std::any_of(trace.Controls.begin(), trace.Controls.end(),
                                      [](const auto& c) { return c.Request == 0x09 && c.Value == 1; });
  EXPECT_TRUE(latencyOne);
  // The receive purge flushes the host's receive side (value 2), never the transmit side alone.
  const bool rxPurge = std::any_of(trace.Controls.begin(), trace.Controls.end(),
                                   [](const auto& c) { return c.Request == 0x00 && c.Value == 2; });
  EXPECT_TRUE(rxPurge);
}

TEST_F(FtdiLink, KernelDriverIsTakenOnlyFromOpenedDevicesAndHandedBackAtTheEnd) {
  TDeviceData rec;
  rec.Idx = 1;
  ASSERT_TRUE(IdentifyDevice(m_Ctx, rec));
  ASSERT_TRUE(IdentifyDevice(m_Ctx, rec));
  EXPECT_FALSE(m_Bed->KernelDriverBound(m_Main));  // stays detached between openings
  EXPECT_TRUE(m_Bed->KernelDriverBound(m_Foreign));
  const auto events = m_Bed->Trace(m_Main).Events;
  EXPECT_EQ(std::count(events.begin(), events.end(), "detach"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "attach"), 0);
  ASSERT_EQ(m_Backend->Detached().size(), 1u);

  m_Backend->Shutdown();
  EXPECT_TRUE(m_Bed->KernelDriverBound(m_Main));
  EXPECT_TRUE(m_Backend->Detached().empty());
}

TEST_F(FtdiLink, SettingsOutliveClosingAsWithTheVendorDriver) {
  TDeviceData rec;
  rec.Idx = 1;
  ASSERT_TRUE(IdentifyDevice(m_Ctx, rec));
  const auto configured = m_Bed->Trace(m_Main).Controls;
  const auto lastOf = [](const std::vector<test::FtdiControl>& controls, uint8_t request) {
    for (auto it = controls.rbegin(); it != controls.rend(); ++it) {
      if (it->Request == request) return *it;
    }
    return test::FtdiControl{0xFF, 0, 0};
  };
  m_Bed->ClearTrace(m_Main);
  // Programming opens the device again without configuring it; libftdi's open alone would leave 9600 baud.
  ASSERT_EQ(m_Ctx.Link.UsbOpen(1), FT_OK);
  const auto reopened = m_Bed->Trace(m_Main).Controls;
  for (uint8_t request : {uint8_t{0x03}, uint8_t{0x04}, uint8_t{0x02}, uint8_t{0x09}}) {
    const auto a = lastOf(configured, request);
    const auto b = lastOf(reopened, request);
    EXPECT_EQ(a.Value, b.Value) << "request " << int{request};
    EXPECT_EQ(a.Index, b.Index) << "request " << int{request};
  }
  EXPECT_TRUE(SendCommand(m_Ctx, 1, 37, 5, 85));
}

TEST_F(FtdiLink, ReadsEndAtTheirDeadline) {
  struct Case {
    const char* What;
    std::chrono::milliseconds Delay;
    int ShortReply;
    int32_t Expected;
  };
  const Case cases[] = {
      {"whole", 0ms, -1, 85},
      {"late but within the time-out", 700ms, -1, 85},
      {"after the time-out", 1600ms, -1, 0},
      {"cut short", 0ms, 40, 40},
  };
  ASSERT_EQ(m_Ctx.Link.UsbOpen(1), FT_OK);
  ConfigurePort(m_Ctx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    sim::SimFaults faults;
    faults.ReplyDelay = c.Delay;
    faults.ShortReply = c.ShortReply;
    m_Device->SetFaults(faults);
    m_Ctx.Link.UsbPurgeRx();
    auto& tx = m_Ctx.Link.TxBuf;
    tx[0] = 0xF1;
    tx[1] = 0x00;
    tx[2] = 0x05;
    tx[3] = 37;
    tx[4] = FrameChecksum(m_Ctx);
    ASSERT_EQ(TransmitBytes(m_Ctx, 5), 5);
    EXPECT_EQ(ReceiveBytes(m_Ctx, 85), c.Expected);
    EXPECT_EQ(m_Ctx.Link.LinkStatus, FT_OK);
    m_Device->SetFaults({});
    std::this_thread::sleep_for(c.Expected == 85 ? 0ms : 500ms);
    EXPECT_TRUE(SendCommand(m_Ctx, 1, 37, 5, 85));  // the purge drops what came too late
  }
}

TEST_F(FtdiLink, UnpluggedMidTransferIsAnErrorNotAHang) {
  ASSERT_EQ(m_Ctx.Link.UsbOpen(1), FT_OK);
  ConfigurePort(m_Ctx);
  sim::SimFaults slow;
  slow.ReplyDelay = 1000ms;
  m_Device->SetFaults(slow);
  m_Device->ClearFrameLog();
  auto pending = std::async(std::launch::async, [this] { return SendCommand(m_Ctx, 1, 37, 5, 85); });
  while (m_Device->FrameLog().empty()) std::this_thread::sleep_for(1ms);
  m_Bed->Unplug(m_Main);
  EXPECT_FALSE(pending.get());
  EXPECT_EQ(m_Ctx.Link.LinkStatus, FT_IO_ERROR);
  EXPECT_EQ(TransmitBytes(m_Ctx, 5), 0);
  m_Ctx.Link.UsbClose(false);
  // libusb learns of the removal from a hotplug event on its own thread.
  uint32_t count = 2;
  for (int i = 0; i < 200 && count != 1; ++i) {
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(m_Ctx.Link.UsbDeviceCount(count), FT_OK);
  }
  EXPECT_EQ(count, 1u);
}

// Waits for libusb's hotplug thread to have seen the bus change: at most 2 s.
bool CountBecomes(TContext& ctx, uint32_t wanted) {
  uint32_t count = 0;
  for (int i = 0; i < 200; ++i) {
    if (ctx.Link.UsbDeviceCount(count) == FT_OK && count == wanted) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The watch reads a device's strings and opens it at once. A device that restarts right in between (it
// leaves the bus within milliseconds of command 22) fails that open, and nothing else: the backend once
// ended the port's libusb context before it freed the device list taken in it, which still held the hub
// and the other chip, and crashed inside libusb.
TEST_F(FtdiLink, DeviceLeavingRightAfterItsSerialWasReadOnlyFailsTheOpen) {
  const int32_t idx = test::FindDevice(m_Ctx, "QT000001");
  ASSERT_EQ(idx, 1);
  const struct {
    const char* What;
    bool Expected;  // during an update: opened by description and serial number
  } cases[] = {{"open by index", false}, {"open of the chosen device", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    if (c.Expected) m_Ctx.Link.ExpectDevice("QUENTARIS TQ", "QT000001");
    const int chip = m_Bed->Plug("1-4", 0x6001, "QUENTARIS TQ", "QT000002", std::make_shared<sim::SimDevice>());
    ASSERT_TRUE(CountBecomes(m_Ctx, 3));
    m_Bed->LeaveAfterSerialRead(chip);
    std::string serial;
    ASSERT_EQ(m_Ctx.Link.UsbSerialByIndex(2, serial), FT_OK);
    ASSERT_EQ(serial, "QT000002");
    TDeviceData leaving;
    leaving.Idx = 2;
    EXPECT_FALSE(IdentifyDevice(m_Ctx, leaving));
    EXPECT_FALSE(m_Ctx.Link.IsOpen());
    m_Bed->Unplug(chip);
    ASSERT_TRUE(CountBecomes(m_Ctx, 2));
    m_Ctx.Link.ClearExpected();
  }
  // The rest of the bus is untouched.
  TDeviceData rec;
  rec.Idx = idx;
  EXPECT_TRUE(IdentifyDevice(m_Ctx, rec));
  EXPECT_EQ(rec.SNS, "100001");
}

// During an update every open finds the chosen device by its strings in the enumeration that opens it. A
// chip plugged in front of it moves its index: a follower still reaches it, the window's strict rule
// refuses, and neither sends the chip now at the old index anything.
TEST_F(FtdiLink, OpensTheChosenDeviceByItsStringsWhereverItIsListed) {
  auto second = std::make_shared<sim::SimDevice>();
  sim::SimModel m = second->Model();
  m.UsbSerial = "QT000002";
  m.SerialNo = 100002;
  second->SetModel(m);
  const int chip = m_Bed->Plug("1-2", 0x6001, "QUENTARIS TQ", "QT000002", second);
  ASSERT_TRUE(CountBecomes(m_Ctx, 3));
  ASSERT_EQ(test::FindDevice(m_Ctx, "QT000001"), 2);  // was 1

  m_Ctx.Link.ExpectDevice("QUENTARIS TQ", "QT000001");
  EXPECT_EQ(m_Ctx.Link.UsbOpen(1), FT_DEVICE_NOT_FOUND);
  EXPECT_FALSE(m_Ctx.Link.IsOpen());
  EXPECT_TRUE(m_Bed->Trace(chip).Controls.empty());

  m_Ctx.Link.ExpectDevice("QUENTARIS TQ", "QT000001", /*anyIndex=*/true);
  TDeviceData rec;
  rec.Idx = 1;
  ASSERT_TRUE(IdentifyDevice(m_Ctx, rec));
  EXPECT_EQ(rec.SNS, "100001");
  EXPECT_TRUE(m_Bed->Trace(chip).Controls.empty());
  m_Ctx.Link.ClearExpected();
}

// A user without the udev rule: libusb may not open the chip. It is reported with what sysfs tells about it,
// not dropped; an update of it fails saying why and what to do, and nothing reaches the chip.
TEST_F(FtdiLink, DeviceWithoutAccessRightsIsReportedAndRefusedWithTheFix) {
  TDeviceData shown;
  shown.Idx = 1;
  shown.Name = "QUENTARIS TQ";
  shown.SN = "QT000001";
  ASSERT_TRUE(IdentifyDevice(m_Ctx, shown));
  m_Bed->DenyAccess(m_Main, true);
  m_Bed->ClearTrace(m_Main);
  const test::UserFileRights user;
  ASSERT_TRUE(user.Active()) << "the thread's file capabilities could not be dropped";

  std::vector<TLinkEntry> entries;
  ASSERT_EQ(m_Ctx.Link.UsbSnapshot(entries), FT_OK);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries[0].NoAccess);
  EXPECT_TRUE(entries[1].NoAccess);
  std::vector<TLinkEntry> noAccess;
  ASSERT_TRUE(FindNoAccessDevices(m_Ctx.Link, noAccess));
  ASSERT_EQ(noAccess.size(), 1u);
  EXPECT_EQ(NoAccessDeviceText(noAccess[0]), "0403:6001 on bus 1 port 3, \"QUENTARIS TQ\" QT000001");
  std::vector<TListedDevice> listed;
  std::vector<TListedDevice> apart;
  ASSERT_TRUE(ListDevices(m_Ctx, listed, apart));
  EXPECT_TRUE(listed.empty());
  ASSERT_EQ(apart.size(), 1u);
  EXPECT_EQ(apart[0].Data.SN, "QT000001");
  EXPECT_EQ(apart[0].Data.Idx, 1);

  for (const bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "following the device" : "at its index");
    TUpdateRequest request;
    request.Chosen = shown;
    request.Selected = shown;
    request.BuildIsMobile = shown.IsMobile;
    request.FollowIndex = follow;
    THeadlessUpdateHost host(m_Ctx, nullptr, test::FastWatchClock());
    const TUpdateOutcome out = RunUpdateSequence(m_Ctx, host, request);
    EXPECT_EQ(out.FailedStep, TUpdateStep::Identify);
    EXPECT_TRUE(out.NoAccess);
    const std::string text = DescribeFailure(out);
    EXPECT_NE(text.find("no access"), std::string::npos) << text;
    EXPECT_NE(text.find("70-quentaris.rules"), std::string::npos) << text;
  }
  EXPECT_TRUE(m_Bed->Trace(m_Main).Events.empty());

  m_Bed->DenyAccess(m_Main, false);
  ASSERT_TRUE(FindNoAccessDevices(m_Ctx.Link, noAccess));
  EXPECT_TRUE(noAccess.empty());
}

TEST_F(FtdiLink, UpdatesBothControllers) {
  const std::string temp = std::filesystem::temp_directory_path() / "qlink-ftdi-update";
  std::filesystem::create_directories(temp);
  ::setenv("TEMP", temp.c_str(), 1);
  m_Device->FillMainFlash(0xFF);
  m_Device->FillAuxFlash(0xFF);
  EXPECT_EQ(test::RunTwoStageUpdate(m_Ctx, "QT000001"), "");
  EXPECT_EQ(m_Device->Restarts(), 2);

  EXPECT_TRUE(test::HoldsImage(m_Device->MainFlash(), "FW_32", 18));
  EXPECT_TRUE(test::HoldsImage(m_Device->AuxFlash(), "FW_8", 9));
  ::unsetenv("TEMP");
  std::filesystem::remove_all(temp);
}

}  // namespace
}  // namespace quentaris
