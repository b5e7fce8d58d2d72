// The tty backend end to end: sysfs enumeration, termios set-up, reads against a device on a pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "DevUtils.h"
#include "FakeSysfs.h"
#include "PtyServer.h"
#include "RealBackends.h"
#include "Resources.h"
#include "ScanPublication.h"
#include "SimDevice.h"
#include "TtyBackend.h"
#include "UpdateRun.h"
#include "UserRights.h"

namespace quentaris {
namespace {

using namespace std::chrono_literals;
using test::FakeSysfs;
using test::PtyServer;

TEST(TtyNaturalOrder, DigitRunsCompareByValue) {
  struct Case {
    const char* A;
    const char* B;
    bool Less;
  };
  const Case cases[] = {
      {"ttyUSB2", "ttyUSB10", true}, {"ttyUSB10", "ttyUSB2", false}, {"ttyACM0", "ttyUSB0", true},
      {"ttyS9", "ttyS10", true},     {"ttyUSB1", "ttyUSB1", false},  {"tty", "tty0", true},
      {"ttyUSB02", "ttyUSB3", true}, {"ttyUSB2", "ttyUSB02", true},  {"ttyUSB02", "ttyUSB2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NaturalLess(c.A, c.B), c.Less) << c.A << " < " << c.B;
  }
}

// A tree with USB ports out of name order and ports that are not USB devices.
class TtyEnumeration : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Sys.AddUsbTty("ttyUSB10", "usb1/1-2", "QUENTARIS TQ-650", "QT000010");
    m_Sys.AddUsbTty("ttyUSB2", "usb1/1-1", "QUENTARIS TQ", "QT000002");
    m_Sys.AddPlatformTty("ttyS0");
    m_Sys.AddVirtualTty("tty0");
    m_Sys.AddUsbTty("ttyACM0", "usb2/2-4/2-4.1", "Other Gadget", "X1", /*classIsLink=*/false);
  }
  FakeSysfs m_Sys;
};

TEST_F(TtyEnumeration, ListsUsbPortsInNaturalOrderWithTheirStrings) {
  TtyBackend backend(m_Sys.SysRoot(), m_Sys.DevRoot());
  uint32_t count = 0;
  ASSERT_EQ(backend.DeviceCount(count), FT_OK);
  ASSERT_EQ(count, 3u);
  const struct {
    const char* Name;
    const char* Description;
    const char* Serial;
  } expected[] = {
      {"ttyACM0", "Other Gadget", "X1"},
      {"ttyUSB2", "QUENTARIS TQ", "QT000002"},
      {"ttyUSB10", "QUENTARIS TQ-650", "QT000010"},
  };
  const auto entries = backend.Scan();
  ASSERT_EQ(entries.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].Name, expected[i].Name);
    std::string description;
    std::string serial;
    EXPECT_EQ(backend.DescriptionByIndex(i, description), FT_OK);
    EXPECT_EQ(backend.SerialByIndex(i, serial), FT_OK);
    // The sysfs files end with a newline that is no part of the strings.
    EXPECT_EQ(description, expected[i].Description);
    EXPECT_EQ(serial, expected[i].Serial);
  }
  std::string text = "stale";
  EXPECT_EQ(backend.DescriptionByIndex(3, text), FT_DEVICE_NOT_FOUND);
  std::unique_ptr<ILinkPort> port;
  EXPECT_EQ(backend.Open(3, port), FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(port, nullptr);
}

TEST_F(TtyEnumeration, IndexesFollowTheTreeAsItIsNow) {
  TtyBackend backend(m_Sys.SysRoot(), m_Sys.DevRoot());
  m_Sys.RemoveTty("ttyUSB2");
  uint32_t count = 0;
  ASSERT_EQ(backend.DeviceCount(count), FT_OK);
  EXPECT_EQ(count, 2u);
  std::string serial;
  ASSERT_EQ(backend.SerialByIndex(1, serial), FT_OK);
  EXPECT_EQ(serial, "QT000010");
}

TEST_F(TtyEnumeration, FactoryTakesItsFoldersFromTheEnvironment) {
  ::setenv("QUENTARIS_SYSFS_ROOT", m_Sys.SysRoot().c_str(), 1);
  ::setenv("QUENTARIS_DEV_ROOT", m_Sys.DevRoot().c_str(), 1);
  std::string error;
  auto backend = MakeTtyBackend(error);
  ASSERT_NE(backend, nullptr) << error;
  uint32_t count = 0;
  EXPECT_EQ(backend->DeviceCount(count), FT_OK);
  EXPECT_EQ(count, 3u);

  ::setenv("QUENTARIS_SYSFS_ROOT", (m_Sys.Root() + "/missing").c_str(), 1);
  EXPECT_EQ(MakeTtyBackend(error), nullptr);
  EXPECT_NE(error.find("QUENTARIS_SYSFS_ROOT"), std::string::npos) << error;
  ::unsetenv("QUENTARIS_SYSFS_ROOT");
  ::unsetenv("QUENTARIS_DEV_ROOT");
}

TEST_F(TtyEnumeration, OpeningAPortWithoutNodeOrNotATtyFails) {
  TtyBackend backend(m_Sys.SysRoot(), m_Sys.DevRoot());
  std::unique_ptr<ILinkPort> port;
  EXPECT_EQ(backend.Open(1, port), FT_DEVICE_NOT_FOUND);  // no dev/ttyUSB2
  m_Sys.LinkNode("ttyUSB2", "/dev/null");
  EXPECT_EQ(backend.Open(1, port), FT_DEVICE_NOT_OPENED);
  EXPECT_EQ(port, nullptr);
}

// Each port's place on the bus, and whether its node lets this user in: a port it may not open is told
// about (the fix is the user's), never opened. Other products are no concern of the program's.
TEST_F(TtyEnumeration, SnapshotTellsWhereEachPortIsAndWhichOnesRefuseThisUser) {
  namespace fs = std::filesystem;
  const auto node = [&](const std::string& name, fs::perms mode) {
    const fs::path path = fs::path(m_Sys.DevRoot()) / name;
    std::ofstream(path) << '\n';
    fs::permissions(path, mode);
  };
  node("ttyACM0", fs::perms::none);
  node("ttyUSB2", fs::perms::none);
  node("ttyUSB10", fs::perms::owner_read | fs::perms::owner_write);
  auto backend = std::make_shared<TtyBackend>(m_Sys.SysRoot(), m_Sys.DevRoot());
  const test::UserFileRights user;
  ASSERT_TRUE(user.Active()) << "the thread's file capabilities could not be dropped";

  std::vector<TLinkEntry> entries;
  ASSERT_EQ(backend->Snapshot(entries), FT_OK);
  const struct {
    const char* Name;
    const char* Description;
    const char* PortPath;
    bool NoAccess;
  } expected[] = {
      {"ttyACM0", "Other Gadget", "2-4.1", true},
      {"ttyUSB2", "QUENTARIS TQ", "1-1", true},
      {"ttyUSB10", "QUENTARIS TQ-650", "1-2", false},
  };
  ASSERT_EQ(entries.size(), 3u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(expected[i].Name);
    EXPECT_EQ(entries[i].Status, FT_OK);
    EXPECT_EQ(entries[i].Description, expected[i].Description);
    EXPECT_EQ(entries[i].PortPath, expected[i].PortPath);
    EXPECT_EQ(entries[i].Node, (fs::path(m_Sys.DevRoot()) / expected[i].Name).string());
    EXPECT_EQ(entries[i].NoAccess, expected[i].NoAccess);
    EXPECT_EQ(entries[i].VendorId, 0x0403);
    EXPECT_EQ(entries[i].ProductId, 0x6001);
  }

  UsbLink link(backend);
  std::vector<TLinkEntry> noAccess;
  ASSERT_TRUE(FindNoAccessDevices(link, noAccess));
  ASSERT_EQ(noAccess.size(), 1u);
  EXPECT_EQ(noAccess[0].Serial, "QT000002");

  const struct {
    const char* Serial;
    bool NoAccess;
  } opens[] = {{"QT000002", true}, {"QT000010", false}};  // the second node is no tty
  for (const auto& o : opens) {
    SCOPED_TRACE(o.Serial);
    std::unique_ptr<ILinkPort> port;
    TOpenInfo info;
    const std::string description = std::string("QUENTARIS TQ") + (o.NoAccess ? "" : "-650");
    EXPECT_EQ(backend->OpenMatching(TLinkMatch{description, o.Serial, 0, false}, port, info), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(info.NoAccess, o.NoAccess);
  }
}

// One simulated device served on a pty, listed as ttyUSB2 beside a foreign adapter at ttyUSB0.
class TtyDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Sys.AddUsbTty("ttyUSB0", "usb1/1-3", "USB Serial Converter", "FT123456");
    m_Sys.AddUsbTty("ttyUSB2", "usb1/1-1", "QUENTARIS TQ", "QT000001");
    m_Device = std::make_shared<sim::SimDevice>();
    m_Server = std::make_unique<PtyServer>(
        m_Device, [this](const std::string& slave) { m_Sys.LinkNode("ttyUSB2", slave); });
    ASSERT_TRUE(m_Server->WaitForGeneration(1, 5s));
    m_Ctx.Link.SetBackend(std::make_shared<TtyBackend>(m_Sys.SysRoot(), m_Sys.DevRoot()));
    m_Ctx.Link.ReportSwitch = false;
    m_Ctx.Ui = &m_Ui;
    m_Ctx.FindResource = FindEmbeddedResource;
  }
  void TearDown() override {
    m_Ctx.Link.UsbClose(false);
    m_Server.reset();
  }

  // Sends the identify request and reads up to its 85-byte reply; returns the count read.
  int32_t IdentifyExchange() {
    m_Ctx.Link.UsbPurgeRx();
    auto& tx = m_Ctx.Link.TxBuf;
    tx[0] = 0xF1;
    tx[1] = 0x00;
    tx[2] = 0x05;
    tx[3] = 37;
    tx[4] = FrameChecksum(m_Ctx);
    if (TransmitBytes(m_Ctx, 5) != 5) return -1;
    return ReceiveBytes(m_Ctx, 85);
  }

  FakeSysfs m_Sys;
  std::shared_ptr<sim::SimDevice> m_Device;
  std::unique_ptr<PtyServer> m_Server;
  HeadlessUi m_Ui;
  TContext m_Ctx;
};

TEST_F(TtyDevice, IdentifiesTheDeviceThroughTheRealPort) {
  TDeviceData rec;
  rec.Idx = test::FindDevice(m_Ctx, "QT000001");
  ASSERT_EQ(rec.Idx, 1);
  ASSERT_TRUE(IdentifyDevice(m_Ctx, rec));
  EXPECT_EQ(rec.SNS, "100001");
  EXPECT_EQ(rec.Battery, 87);
  EXPECT_FALSE(m_Ctx.Link.IsOpen());
  const auto frames = m_Device->FrameLog();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front(), (std::vector<uint8_t>{0xF1, 0x00, 0x05, 0x25, 0x06}));
}

// During an update the port is found by its sysfs strings in the reading that opens it.
TEST_F(TtyDevice, OpensThePortWhoseStringsMatch) {
  m_Ctx.Link.ExpectDevice("QUENTARIS TQ", "QT000001");
  EXPECT_EQ(m_Ctx.Link.UsbOpen(0), FT_DEVICE_NOT_FOUND);  // the foreign adapter's index
  EXPECT_FALSE(m_Ctx.Link.IsOpen());
  m_Ctx.Link.ExpectDevice("QUENTARIS TQ", "QT000001", /*anyIndex=*/true);
  ASSERT_EQ(m_Ctx.Link.UsbOpen(0), FT_OK);
  ConfigurePort(m_Ctx);
  m_Device->ClearFrameLog();
  EXPECT_EQ(IdentifyExchange(), 85);
  EXPECT_EQ(m_Device->FrameLog().size(), 1u);
  m_Ctx.Link.ClearExpected();
}

TEST_F(TtyDevice, PortSettingsReachTheLine) {
  ASSERT_EQ(m_Ctx.Link.UsbOpen(1), FT_OK);
  ConfigurePort(m_Ctx);
  termios t{};
  ASSERT_TRUE(m_Server->SlaveTermios(t));
  EXPECT_EQ(cfgetospeed(&t), speed_t{B115200});
  EXPECT_EQ(cfgetispeed(&t), speed_t{B115200});
  EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t{CS8});
  const struct {
    const char* What;
    tcflag_t Flags;
    tcflag_t Mask;
  } off[] = {
      {"parity", t.c_cflag, PARENB},
      {"two stop bits", t.c_cflag, CSTOPB},
      {"hardware flow", t.c_cflag, CRTSCTS},
      {"software flow", t.c_iflag, IXON | IXOFF},
      {"canonical input", t.c_lflag, ICANON},
      {"echo", t.c_lflag, ECHO | ECHONL},
      {"signals", t.c_lflag, ISIG},
      {"CR/NL translation", t.c_iflag, ICRNL | INLCR | IGNCR},
      {"output processing", t.c_oflag, OPOST},
  };
  for (const auto& o : off) {
    EXPECT_EQ(o.Flags & o.Mask, tcflag_t{0}) << o.What;
  }

  // A pty keeps 8 bits without parity whatever it is told; the stop bits and flow control it takes.
  m_Ctx.Link.UsbSetDataCharacteristics(8, 2, 0);
  m_Ctx.Link.UsbSetFlowControl(0x0400, 17, 19);
  ASSERT_TRUE(m_Server->SlaveTermios(t));
  EXPECT_EQ(t.c_cflag & CSTOPB, tcflag_t{CSTOPB});
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), tcflag_t{IXON | IXOFF});
  EXPECT_EQ(t.c_cc[VSTART], cc_t{17});
  EXPECT_EQ(t.c_cc[VSTOP], cc_t{19});
  ConfigurePort(m_Ctx);
  ASSERT_TRUE(m_Server->SlaveTermios(t));
  EXPECT_EQ(t.c_cflag & CSTOPB, tcflag_t{0});
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), tcflag_t{0});

  // What termios cannot express is refused rather than set wrong.
  std::unique_ptr<ILinkPort> port;
  m_Ctx.Link.UsbClose(false);
  TtyBackend backend(m_Sys.SysRoot(), m_Sys.DevRoot());
  ASSERT_EQ(backend.Open(1, port), FT_OK);
  EXPECT_EQ(port->SetBaudRate(123457), FT_INVALID_PARAMETER);
  EXPECT_EQ(port->SetDataCharacteristics(9, 0, 0), FT_INVALID_PARAMETER);
  EXPECT_EQ(port->SetFlowControl(0x0200, 17, 19), FT_INVALID_PARAMETER);
  // A pty has no modem lines and no serial driver; that is no error.
  EXPECT_EQ(port->ClrDtr(), FT_OK);
  EXPECT_EQ(port->ClrRts(), FT_OK);
  EXPECT_EQ(port->SetLatencyTimer(1), FT_OK);
  EXPECT_EQ(ReadSysfsText(m_Sys.SysRoot() + "/class/tty/ttyUSB2/device/latency_timer"), "1");
}

TEST_F(TtyDevice, PortIsTakenExclusively) {
  TtyBackend backend(m_Sys.SysRoot(), m_Sys.DevRoot());
  std::unique_ptr<ILinkPort> first;
  std::unique_ptr<ILinkPort> second;
  ASSERT_EQ(backend.Open(1, first), FT_OK);
  EXPECT_EQ(backend.Open(1, second), FT_DEVICE_NOT_OPENED);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(first->Close(), FT_OK);
  EXPECT_EQ(first->Close(), FT_INVALID_HANDLE);
  uint32_t got = 0;
  uint8_t byte = 0;
  EXPECT_EQ(first->Read(&byte, 1, got), FT_INVALID_HANDLE);
  EXPECT_EQ(backend.Open(1, second), FT_OK);
}

// Replies in pieces, late, or cut short: the read time-out is one deadline for the whole read.
TEST_F(TtyDevice, PartialAndLateReplies) {
  struct Case {
    const char* What;
    std::size_t Chunk;
    std::chrono::milliseconds Gap;
    std::chrono::milliseconds Delay;
    int ShortReply;
    bool Complete;
  };
  const Case cases[] = {
      {"whole", 0, 0ms, 0ms, -1, true},
      {"in pieces within the time-out", 10, 40ms, 0ms, -1, true},
      {"in pieces, each in time but the last after the deadline", 17, 400ms, 0ms, -1, false},
      {"late but within the time-out", 0, 0ms, 700ms, -1, true},
      {"after the time-out", 0, 0ms, 1600ms, -1, false},
      {"cut short", 0, 0ms, 0ms, 40, false},
  };
  ASSERT_EQ(m_Ctx.Link.UsbOpen(1), FT_OK);
  ConfigurePort(m_Ctx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    m_Server->SetChunking(c.Chunk, c.Gap);
    sim::SimFaults faults;
    faults.ReplyDelay = c.Delay;
    faults.ShortReply = c.ShortReply;
    m_Device->SetFaults(faults);
    const int32_t got = IdentifyExchange();
    EXPECT_EQ(m_Ctx.Link.LinkStatus, FT_OK);  // a time-out is a short read, not an error
    if (c.Complete) {
      EXPECT_EQ(got, 85);
    } else {
      EXPECT_LT(got, 85);
      if (c.ShortReply >= 0) {
        EXPECT_EQ(got, c.ShortReply);
      }
    }
    // Let what was still on its way arrive; the next transaction's purge must throw it away.
    m_Server->SetChunking(0, 0ms);
    m_Device->SetFaults({});
    std::this_thread::sleep_for(c.Complete ? 0ms : 700ms);
    EXPECT_TRUE(SendCommand(m_Ctx, 1, 37, 5, 85));
    EXPECT_EQ(m_Ctx.Link.RxBuf[3], 37);
  }
}

TEST_F(TtyDevice, VanishingMidTransferFailsCleanlyAndTheDeviceComesBack) {
  ASSERT_EQ(m_Ctx.Link.UsbOpen(1), FT_OK);
  ConfigurePort(m_Ctx);
  sim::SimFaults slow;
  slow.ReplyDelay = 1000ms;
  m_Device->SetFaults(slow);
  m_Device->ClearFrameLog();
  auto pending = std::async(std::launch::async, [this] { return SendCommand(m_Ctx, 1, 37, 5, 85); });
  // Pull the plug once the request is with the device and the program waits for the reply.
  while (m_Device->FrameLog().empty()) std::this_thread::sleep_for(1ms);
  sim::SimFaults gone = slow;
  gone.Unplugged = true;
  m_Device->SetFaults(gone);
  EXPECT_FALSE(pending.get());
  EXPECT_EQ(m_Ctx.Link.LinkStatus, FT_IO_ERROR);  // an error, not a read that merely timed out
  ASSERT_TRUE(m_Server->WaitUntilGone(5s));
  EXPECT_EQ(TransmitBytes(m_Ctx, 5), 0);
  EXPECT_NE(m_Ctx.Link.LinkStatus, FT_OK);
  m_Ctx.Link.UsbClose(false);
  EXPECT_EQ(test::FindDevice(m_Ctx, "QT000001"), 1);  // still listed, but its node is gone
  TDeviceData rec;
  rec.Idx = 1;
  EXPECT_FALSE(IdentifyDevice(m_Ctx, rec));

  m_Device->SetFaults({});
  ASSERT_TRUE(m_Server->WaitForGeneration(2, 5s));
  rec.Idx = test::FindDevice(m_Ctx, "QT000001");
  ASSERT_EQ(rec.Idx, 1);
  EXPECT_TRUE(IdentifyDevice(m_Ctx, rec));
  EXPECT_EQ(rec.SNS, "100001");
}

TEST_F(TtyDevice, UpdatesBothControllers) {
  ::setenv("TEMP", m_Sys.Root().c_str(), 1);
  m_Device->FillMainFlash(0xFF);
  m_Device->FillAuxFlash(0xFF);
  EXPECT_EQ(test::RunTwoStageUpdate(m_Ctx, "QT000001"), "");
  EXPECT_EQ(m_Device->Restarts(), 2);
  EXPECT_EQ(m_Device->Mode(), sim::SimMode::Normal);

  EXPECT_TRUE(test::HoldsImage(m_Device->MainFlash(), "FW_32", 18));
  EXPECT_TRUE(test::HoldsImage(m_Device->AuxFlash(), "FW_8", 9));

  // The check then reads both controllers back through the real port, the device's restarts and returns
  // included, and writes nothing.
  m_Device->ClearFrameLog();
  TReadOutcome outcome;
  EXPECT_EQ(test::RunVerify(m_Ctx, "QT000001", outcome), "");
  EXPECT_EQ(outcome.Main.Result, TReadResult::Matches);
  EXPECT_EQ(outcome.Aux.Result, TReadResult::Matches);
  EXPECT_TRUE(outcome.Steps.BackAfterAux);
  EXPECT_EQ(m_Device->Restarts(), 4);
  EXPECT_EQ(m_Device->Mode(), sim::SimMode::Normal);
  for (const auto& frame : m_Device->FrameLog()) {
    EXPECT_TRUE(frame[3] != 18 && frame[3] != 19 && frame[3] != 20 && frame[3] != 24) << int{frame[3]};
  }
  ::unsetenv("TEMP");
}

}  // namespace
}  // namespace quentaris
