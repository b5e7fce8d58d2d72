// Tests of the virtual bus: listing, opening, read time-outs, restarts and plugging from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "SimBus.h"
#include "SimTestFrames.h"

namespace quentaris::sim {
namespace {

using test::Frame;

// A bus whose clock only moves when the test moves it.
class SimBusTest : public ::testing::Test {
 protected:
  SimBusTest() {
    bus->SetClock([this] { return Clock::time_point(std::chrono::milliseconds(nowMs.load())); });
  }

  std::unique_ptr<ILinkPort> OpenAt(uint32_t index) {
    std::unique_ptr<ILinkPort> port;
    EXPECT_EQ(bus->Open(index, port), FT_OK);
    return port;
  }

  static std::vector<uint8_t> Exchange(ILinkPort& port, const std::vector<uint8_t>& frame, uint32_t want) {
    uint32_t written = 0;
    EXPECT_EQ(port.Write(frame.data(), static_cast<uint32_t>(frame.size()), written), FT_OK);
    EXPECT_EQ(written, frame.size());
    std::vector<uint8_t> buf(want + 16);
    uint32_t got = 0;
    EXPECT_EQ(port.Read(buf.data(), want, got), FT_OK);
    buf.resize(got);
    return buf;
  }

  std::vector<std::string> Serials() {
    uint32_t count = 0;
    EXPECT_EQ(bus->DeviceCount(count), FT_OK);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; ++i) {
      std::string s;
      EXPECT_EQ(bus->SerialByIndex(i, s), FT_OK);
      out.push_back(s);
    }
    return out;
  }

  static SimModel ModelWithSerial(const std::string& serial) {
    SimModel m;
    m.UsbSerial = serial;
    return m;
  }

  std::atomic<int64_t> nowMs{1'000'000};
  std::shared_ptr<SimBus> bus = std::make_shared<SimBus>();
};

TEST_F(SimBusTest, IdentifyThroughAnOpenPort) {
  bus->Plug(SimModel{});
  std::string desc;
  ASSERT_EQ(bus->DescriptionByIndex(0, desc), FT_OK);
  EXPECT_EQ(desc, "QUENTARIS TQ");
  auto port = OpenAt(0);
  const auto r = Exchange(*port, Frame(37), 85);
  ASSERT_EQ(r.size(), 85u);
  EXPECT_EQ(r[3], 37);
  EXPECT_EQ(port->Close(), FT_OK);
  EXPECT_EQ(bus->OpenPorts(), 0);
  EXPECT_EQ(bus->OpenCount(), 1);
}

TEST_F(SimBusTest, ListingFollowsPluggingOrderAndFaults) {
  auto a = bus->Plug(ModelWithSerial("QTA"));
  bus->PlugForeign("USB <-> Serial", "FT123");
  auto b = bus->Plug(ModelWithSerial("QTB"));
  EXPECT_EQ(Serials(), (std::vector<std::string>{"QTA", "FT123", "QTB"}));
  std::string desc;
  ASSERT_EQ(bus->DescriptionByIndex(1, desc), FT_OK);
  EXPECT_EQ(desc, "USB <-> Serial");
  EXPECT_EQ(bus->DescriptionByIndex(3, desc), FT_DEVICE_NOT_FOUND);

  bus->Reverse();
  EXPECT_EQ(Serials(), (std::vector<std::string>{"QTB", "FT123", "QTA"}));

  SimFaults gone;
  gone.Unplugged = true;
  b->SetFaults(gone);
  EXPECT_EQ(Serials(), (std::vector<std::string>{"FT123", "QTA"}));
  b->SetFaults({});
  bus->Unplug(a);
  EXPECT_EQ(Serials(), (std::vector<std::string>{"QTB", "FT123"}));
  EXPECT_EQ(bus->Devices(), (std::vector<std::shared_ptr<SimDevice>>{b}));

  bus->SetCountFails(true);
  uint32_t count = 99;
  EXPECT_NE(bus->DeviceCount(count), FT_OK);
  EXPECT_EQ(count, 0u);
}

TEST_F(SimBusTest, OneHandlePerDeviceAndDeadHandlesAfterUnplug) {
  auto dev = bus->Plug(SimModel{});
  auto port = OpenAt(0);
  std::unique_ptr<ILinkPort> second;
  EXPECT_EQ(bus->Open(0, second), FT_DEVICE_NOT_OPENED);
  EXPECT_EQ(bus->Open(1, second), FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(bus->OpenPorts(), 1);

  bus->Unplug(dev);
  uint32_t n = 0;
  uint8_t buf[8];
  const auto f = Frame(37);
  EXPECT_EQ(port->Write(f.data(), 5, n), FT_IO_ERROR);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(port->Read(buf, 8, n), FT_IO_ERROR);
  EXPECT_EQ(port->PurgeRx(), FT_IO_ERROR);
  // Plugged in again, the device needs a new handle.
  bus->Plug(dev);
  EXPECT_EQ(port->Write(f.data(), 5, n), FT_IO_ERROR);
  EXPECT_EQ(port->Close(), FT_OK);
  EXPECT_EQ(port->Close(), FT_OK);
  EXPECT_EQ(bus->OpenPorts(), 0);
  auto again = OpenAt(0);
  EXPECT_EQ(Exchange(*again, f, 85).size(), 85u);
}

// The bus as one enumeration sees it, and opens of the device that carries given strings: where it is, at
// a stale index, among twins, and behind missing rights.
TEST_F(SimBusTest, SnapshotAndOpensByStrings) {
  bus->Plug(ModelWithSerial("QTA"));
  bus->Plug(ModelWithSerial("QTB"));
  bus->PlugForeign("USB <-> Serial", "FT123");
  bus->Plug(ModelWithSerial("QTB"));  // a twin: same description and USB serial number
  bus->Plug(ModelWithSerial("QTC"));
  bus->SetNoAccess("QTC", true);

  std::vector<TLinkEntry> entries;
  ASSERT_EQ(bus->Snapshot(entries), FT_OK);
  ASSERT_EQ(entries.size(), 5u);
  const char* const serials[] = {"QTA", "QTB", "FT123", "QTB", "QTC"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].Serial, serials[i]);
    EXPECT_EQ(entries[i].NoAccess, i == 4);
    EXPECT_EQ(entries[i].PortPath, "1-1." + std::to_string(i + 1));
  }
  std::unique_ptr<ILinkPort> port;
  EXPECT_EQ(bus->Open(4, port), FT_DEVICE_NOT_OPENED);

  const std::string q = "QUENTARIS TQ";
  const struct Case {
    const char* What;
    TLinkMatch Match;
    FtStatus Status;
    uint32_t Index;
    bool NoAccess;
  } cases[] = {
      {"at its index", {q, "QTA", 0, true}, FT_OK, 0, false},
      {"another device at the index", {q, "QTA", 1, true}, FT_DEVICE_NOT_FOUND, 0, false},
      {"followed from a stale index", {q, "QTA", 3, false}, FT_OK, 0, false},
      {"a twin: only its own index tells", {q, "QTB", 3, false}, FT_OK, 3, false},
      {"a twin at no given index", {q, "QTB", 0, false}, FT_DEVICE_NOT_FOUND, 0, false},
      {"other description", {"QUENTARIS TQ-650", "QTA", 0, false}, FT_DEVICE_NOT_FOUND, 0, false},
      {"not there", {q, "QTX", 0, false}, FT_DEVICE_NOT_FOUND, 0, false},
      {"no access", {q, "QTC", 0, false}, FT_DEVICE_NOT_OPENED, 0, true},
      {"no access at its index", {q, "QTC", 4, true}, FT_DEVICE_NOT_OPENED, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TOpenInfo info;
    ASSERT_EQ(bus->OpenMatching(c.Match, port, info), c.Status);
    EXPECT_EQ(info.NoAccess, c.NoAccess);
    if (c.Status != FT_OK) {
      EXPECT_EQ(port, nullptr);
      continue;
    }
    EXPECT_EQ(info.Index, c.Index);
    // The device opened is the one at that index: it has no second handle to give.
    std::unique_ptr<ILinkPort> second;
    EXPECT_EQ(bus->Open(c.Index, second), FT_DEVICE_NOT_OPENED);
    port.reset();
  }
  EXPECT_EQ(bus->OpenPorts(), 0);
}

// Strings are compared as the link clips them, and a device whose strings could not be read for want of
// rights may be the one sought.
TEST(PickMatch, ClippedStringsAndDevicesHiddenByMissingRights) {
  TLinkEntry longSerial;
  longSerial.Description = "QUENTARIS TQ";
  longSerial.Serial = "QT0000010000000099";  // 18 characters; the link reports the first 16
  TLinkEntry hidden;
  hidden.Status = FT_DEVICE_NOT_OPENED;
  hidden.NoAccess = true;
  const std::vector<TLinkEntry> entries{longSerial, hidden};
  const struct {
    const char* What;
    TLinkMatch Match;
    FtStatus Status;
    bool NoAccess;
  } cases[] = {
      {"clipped serial", {"QUENTARIS TQ", "QT00000100000000", 1, false}, FT_OK, false},
      {"whole serial", {"QUENTARIS TQ", "QT0000010000000099", 1, false}, FT_DEVICE_NOT_OPENED, true},
      {"maybe the hidden one", {"QUENTARIS TQ", "QT000002", 0, false}, FT_DEVICE_NOT_OPENED, true},
      {"the hidden one's index", {"QUENTARIS TQ", "QT000002", 1, true}, FT_DEVICE_NOT_OPENED, true},
      {"another device's index", {"QUENTARIS TQ", "QT000002", 0, true}, FT_DEVICE_NOT_FOUND, false},
  };
  for (const auto& c : cases) {
    uint32_t index = 99;
    bool noAccess = false;
    EXPECT_EQ(PickMatch(entries, c.Match, index, noAccess), c.Status) << c.What;
    EXPECT_EQ(noAccess, c.NoAccess) << c.What;
    if (c.Status == FT_OK) {
      EXPECT_EQ(index, 0u) << c.What;
    }
  }
}

// A backend that offers only the index calls gets the defaults: a snapshot read index by index, and an
// open by index that is looked at again afterwards. Here the list moves in the middle of every open.
TEST_F(SimBusTest, DefaultOpenOfTheChosenDeviceRefusesWhatTheIndexNamesAfterTheOpen) {
  class IndexOnly final : public ILinkBackend {
   public:
    explicit IndexOnly(std::shared_ptr<SimBus> bus) : m_Bus(std::move(bus)) {}
    FtStatus DeviceCount(uint32_t& count) override { return m_Bus->DeviceCount(count); }
    FtStatus SerialByIndex(uint32_t i, std::string& s) override { return m_Bus->SerialByIndex(i, s); }
    FtStatus DescriptionByIndex(uint32_t i, std::string& d) override { return m_Bus->DescriptionByIndex(i, d); }
    FtStatus Open(uint32_t index, std::unique_ptr<ILinkPort>& port) override {
      const FtStatus st = m_Bus->Open(index, port);
      if (ReverseAfterOpen) m_Bus->Reverse();
      return st;
    }
    bool ReverseAfterOpen = false;

   private:
    std::shared_ptr<SimBus> m_Bus;
  };
  bus->Plug(ModelWithSerial("QTA"));
  bus->Plug(ModelWithSerial("QTB"));
  IndexOnly backend(bus);
  std::vector<TLinkEntry> entries;
  ASSERT_EQ(backend.Snapshot(entries), FT_OK);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].Serial, "QTB");

  std::unique_ptr<ILinkPort> port;
  TOpenInfo info;
  ASSERT_EQ(backend.OpenMatching({"QUENTARIS TQ", "QTB", 0, false}, port, info), FT_OK);
  EXPECT_EQ(info.Index, 1u);
  port.reset();
  backend.ReverseAfterOpen = true;
  EXPECT_EQ(backend.OpenMatching({"QUENTARIS TQ", "QTB", 0, false}, port, info), FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(port, nullptr);
  EXPECT_EQ(bus->OpenPorts(), 0);
}

TEST_F(SimBusTest, InstantReadsEndAtTheDeadlineWithoutWaiting) {
  auto dev = bus->Plug(SimModel{});
  auto port = OpenAt(0);
  // A reply cut short: the read returns what came, with status OK, as a real time-out does.
  SimFaults f;
  f.ShortReply = 40;
  dev->SetFaults(f);
  EXPECT_EQ(Exchange(*port, Frame(37), 85).size(), 40u);

  // A reply due after the deadline stays queued and arrives late, unless purged.
  f = {};
  f.ReplyDelay = std::chrono::milliseconds(1500);
  dev->SetFaults(f);
  EXPECT_EQ(Exchange(*port, Frame(37), 85).size(), 0u);
  nowMs += 1500;
  std::vector<uint8_t> buf(85);
  uint32_t got = 0;
  EXPECT_EQ(port->Read(buf.data(), 85, got), FT_OK);
  EXPECT_EQ(got, 85u);
  EXPECT_EQ(buf[3], 37);

  EXPECT_EQ(Exchange(*port, Frame(37), 85).size(), 0u);
  EXPECT_EQ(port->PurgeRx(), FT_OK);
  nowMs += 1500;
  EXPECT_EQ(port->Read(buf.data(), 85, got), FT_OK);
  EXPECT_EQ(got, 0u);

  // A longer read time-out lets the same reply in.
  EXPECT_EQ(port->SetTimeouts(2000, 2000), FT_OK);
  EXPECT_EQ(Exchange(*port, Frame(37), 85).size(), 85u);
  // Bytes are read in pieces as asked.
  dev->SetFaults({});
  uint32_t written = 0;
  const auto req = Frame(113);
  ASSERT_EQ(port->Write(req.data(), 5, written), FT_OK);
  EXPECT_EQ(port->Read(buf.data(), 4, got), FT_OK);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(port->Read(buf.data(), 20, got), FT_OK);
  EXPECT_EQ(got, 9u);
}

// A test's clock learns how long each instant read would have waited, and moves on by it.
TEST_F(SimBusTest, InstantReadsTellTheWaitTheyStandFor) {
  std::vector<int64_t> waits;
  bus->SetClock([this] { return Clock::time_point(std::chrono::milliseconds(nowMs.load())); },
                [this, &waits](Clock::duration d) {
                  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
                  waits.push_back(ms);
                  nowMs += ms;
                });
  auto dev = bus->Plug(SimModel{});
  auto port = OpenAt(0);
  SimFaults f;
  f.ReplyDelay = std::chrono::milliseconds(700);
  f.ReplyFaultCommand = 37;
  f.ReplyFaultAtFrame = 0;
  dev->SetFaults(f);
  EXPECT_EQ(Exchange(*port, Frame(37), 85).size(), 85u);  // within the 1200 ms time-out
  EXPECT_EQ(Exchange(*port, Frame(37), 85).size(), 85u);  // at once: nothing to tell
  f.ReplyDelay = std::chrono::milliseconds(1500);
  dev->SetFaults(f);
  EXPECT_EQ(Exchange(*port, Frame(37), 85).size(), 0u);  // the whole time-out
  EXPECT_EQ(waits, (std::vector<int64_t>{700, 1200}));
  // The late reply is there once the clock has passed it.
  nowMs += 300;
  std::vector<uint8_t> buf(85);
  uint32_t got = 0;
  EXPECT_EQ(port->Read(buf.data(), 85, got), FT_OK);
  EXPECT_EQ(got, 85u);
  EXPECT_EQ(waits.size(), 2u);
}

TEST_F(SimBusTest, RestartLeavesTheBusAndComesBackAtItsPlace) {
  auto dev = bus->Plug(ModelWithSerial("QTA"));
  bus->Plug(ModelWithSerial("QTB"));
  const auto restart = dev->Model().RestartTime.count();
  {
    auto port = OpenAt(0);
    uint32_t n = 0;
    for (const auto& f : {Frame(34), test::MainWrite(19, 0x80004000u, {0x42})}) {
      ASSERT_EQ(port->Write(f.data(), static_cast<uint32_t>(f.size()), n), FT_OK);
    }
    uint8_t status = 0;
    ASSERT_EQ(port->Read(&status, 1, n), FT_OK);
    EXPECT_EQ(status, 0x10);
    const auto f22 = Frame(22);
    ASSERT_EQ(port->Write(f22.data(), 5, n), FT_OK);
    EXPECT_EQ(port->Write(f22.data(), 5, n), FT_IO_ERROR);
    EXPECT_EQ(port->Close(), FT_OK);
  }
  EXPECT_EQ(Serials(), std::vector<std::string>{"QTB"});
  nowMs += restart - 1;
  EXPECT_EQ(Serials(), std::vector<std::string>{"QTB"});
  nowMs += 1;
  EXPECT_EQ(Serials(), (std::vector<std::string>{"QTA", "QTB"}));
  auto port = OpenAt(0);
  const auto r = Exchange(*port, Frame(37), 85);
  ASSERT_EQ(r.size(), 85u);
  EXPECT_EQ(((r[16] << 8) | r[17]), dev->Model().SwVerAfterUpdate);
  EXPECT_EQ(dev->Restarts(), 1);
}

TEST_F(SimBusTest, RealTimePacingDeliversWholeAndShortReplies) {
  auto paced = std::make_shared<SimBus>(SimPacing{true, std::chrono::milliseconds(16)});
  auto dev = paced->Plug(SimModel{});
  std::unique_ptr<ILinkPort> port;
  ASSERT_EQ(paced->Open(0, port), FT_OK);
  EXPECT_EQ(port->SetLatencyTimer(0), FT_INVALID_PARAMETER);
  ASSERT_EQ(port->SetLatencyTimer(1), FT_OK);
  ASSERT_EQ(port->SetTimeouts(100, 100), FT_OK);
  const auto r = Exchange(*port, Frame(37), 85);
  ASSERT_EQ(r.size(), 85u);
  EXPECT_EQ(r[84], test::TestChecksum(r));
  SimFaults f;
  f.ShortReply = 30;
  dev->SetFaults(f);
  EXPECT_EQ(Exchange(*port, Frame(37), 85).size(), 30u);
}

// The scanning side lists, opens and identifies while another thread plugs and unplugs.
TEST_F(SimBusTest, PlugAndUnplugWhileAnotherThreadScans) {
  auto real = std::make_shared<SimBus>();  // real clock: restarts and reads use it
  real->Plug(ModelWithSerial("QTSTAY"));
  auto flaky = std::make_shared<SimDevice>(ModelWithSerial("QTFLAKY"));
  std::atomic<bool> stop{false};
  std::thread plugger([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (i % 2 == 0) {
        real->Plug(flaky);
      } else {
        real->Unplug(flaky);
      }
      if (i % 7 == 0) {
        real->Reverse();
      }
    }
  });
  int identified = 0;
  for (int pass = 0; pass < 300; ++pass) {
    uint32_t count = 0;
    EXPECT_EQ(real->DeviceCount(count), FT_OK);  // no ASSERT: the plugging thread must still be joined
    EXPECT_GE(count, 1u);                        // one device never leaves
    for (uint32_t i = 0; i < count; ++i) {
      std::unique_ptr<ILinkPort> port;
      if (real->Open(i, port) != FT_OK) {
        continue;  // gone between count and open
      }
      const auto f = Frame(37);
      uint32_t n = 0;
      uint8_t buf[85];
      if (port->Write(f.data(), 5, n) == FT_OK && port->Read(buf, 85, n) == FT_OK) {
        // Whatever the other thread does, an answer is whole or nothing.
        EXPECT_TRUE(n == 85 || n == 0) << n;
        identified += n == 85 ? 1 : 0;
      }
      EXPECT_EQ(port->Close(), FT_OK);
    }
  }
  stop = true;
  plugger.join();
  // Indexes shift under a pass while the list changes, so not every pass reaches the device that stays.
  EXPECT_GT(identified, 0);
  EXPECT_EQ(real->OpenPorts(), 0);
}

}  // namespace
}  // namespace quentaris::sim
