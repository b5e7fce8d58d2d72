// Tests of the virtual bus: listing, opening, read time-outs, restarts and plugging from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace quentaris::sim
