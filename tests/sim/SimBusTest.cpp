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
