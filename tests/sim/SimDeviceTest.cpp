// Tests of the simulated device's protocol engine: frames, identification, bootloaders, restart, faults.
#include <gtest/gtest.h>

#include <string>

#include "SimDevice.h"
#include "SimTestFrames.h"

namespace quentaris::sim {
namespace {

using test::AuxErase;
using test::AuxRead;
using test::AuxWrite;
using test::Frame;
using test::MainRead;
using test::MainWrite;

class SimDeviceTest : public ::testing::Test {
 protected:
  Clock::time_point now{std::chrono::seconds(1000)};
  SimDevice dev;

  // Sends bytes and returns the concatenated replies.
  std::vector<uint8_t> Send(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out;
    for (const auto& r : dev.Receive(bytes, now)) {
      out.insert(out.end(), r.Bytes.begin(), r.Bytes.end());
    }
    return out;
  }

  void EnterMainBoot() { EXPECT_TRUE(Send(Frame(34)).empty()); }
  void EnterAuxBoot() {
    EnterMainBoot();
    EXPECT_TRUE(Send(Frame(34)).empty());
    EXPECT_EQ(Send(Frame(41)), std::vector<uint8_t>{0x10});
  }
};

TEST(SimFrames, KnownChecksums) {
  // The identify request and the other fixed frames the program sends.
  const struct {
    std::vector<uint8_t> frame;
    uint8_t checksum;
  } cases[] = {
      {{0xF1, 0x00, 0x05, 0x25, 0}, 0x06},
      {{0xF1, 0x00, 0x05, 0x26, 0}, 0x00},
      {{0xF1, 0x00, 0x05, 0x71, 0}, 0x2E},
      {{0xF1, 0x00, 0x05, 0x22, 0}, 0x08},
      {{0xF1, 0x00, 0x05, 0x29, 0}, 0x1E},
      {{0xF1, 0x00, 0x05, 0x16, 0}, 0x20},
      {{0xF1, 0x00, 0x08, 0x14, 0x00, 0x3F, 0xC0, 0}, 0x2C},
      {{0xF1, 0x00, 0x08, 0x14, 0x00, 0xFB, 0xC0, 0}, 0x14},
      {{0xF1, 0x00, 0x0B, 0x11, 0x80, 0x03, 0xFE, 0x00, 0x02, 0x00, 0}, 0x18},
      {{0xF1, 0x00, 0x09, 0x11, 0x00, 0xFB, 0xC0, 0x40, 0}, 0x08},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::TestChecksum(c.frame), c.checksum);
  }
}

TEST_F(SimDeviceTest, IdentifyReplyLayout) {
  SimModel m;
  m.Ty = 4;
  m.STy = 50;
  m.MobileFlag = 1;
  m.HwVer = 0x0203;
  m.SerialNo = 0x01020304;
  m.SwVer = 0x01C0;
  m.Battery = 120;
  dev.SetModel(m);
  // The exact identify request as the program sends it.
  const auto r = Send({0xF1, 0x00, 0x05, 0x25, 0x06});
  ASSERT_EQ(r.size(), 85u);
  EXPECT_EQ(r[0], 0xF1);
  EXPECT_EQ(r[1], 0);
  EXPECT_EQ(r[2], 85);
  EXPECT_EQ(r[3], 37);
  EXPECT_EQ(r[6], 4);
  EXPECT_EQ(r[7], 50);
  EXPECT_EQ(r[8], 1);
  EXPECT_EQ((std::vector<uint8_t>{r[10], r[11]}), (std::vector<uint8_t>{0x02, 0x03}));
  EXPECT_EQ((std::vector<uint8_t>(r.begin() + 12, r.begin() + 16)), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ((std::vector<uint8_t>{r[16], r[17]}), (std::vector<uint8_t>{0x01, 0xC0}));
  EXPECT_EQ(r[49], 120);
  EXPECT_EQ(r[50], 0);
  EXPECT_EQ(r[51], 0);
  EXPECT_EQ(std::string(r.begin() + 52, r.begin() + 84), "QUENTARIS TQ" + std::string(20, ' '));
  EXPECT_EQ(r[84], test::TestChecksum(r));
}

TEST_F(SimDeviceTest, AuxCheckAnsweredAsIdentifyAndCalibrationValues) {
  SimModel m;
  m.IOutCal = {100, 2000, 0xFFFF, 0x1234};
  dev.SetModel(m);
  const auto r38 = Send(Frame(38));
  ASSERT_EQ(r38.size(), 21u);
  EXPECT_EQ(r38[0] & 0xF0, 0xF0);
  EXPECT_EQ(r38[3], 37);

  const auto r113 = Send(Frame(113));
  ASSERT_EQ(r113.size(), 13u);
  EXPECT_EQ(r113[3], 113);
  EXPECT_EQ((std::vector<uint8_t>(r113.begin() + 4, r113.begin() + 12)),
            (std::vector<uint8_t>{0x00, 0x64, 0x07, 0xD0, 0xFF, 0xFF, 0x12, 0x34}));
}

TEST_F(SimDeviceTest, MalformedFramesAreSwallowedAndTheEngineResynchronises) {
  const std::vector<std::vector<uint8_t>> bad = {
      {0xF1, 0x00, 0x05, 0x25, 0x07},  // checksum
      {0xF2, 0x00, 0x05, 0x25, 0x06},  // another address
      {0xF1, 0x00, 0x04, 0x25},        // length below 5
      {0xF1, 0x80, 0x01, 0x25, 0x06},  // length above 32768
      {0x00, 0x25, 0x06},              // noise
  };
  for (const auto& b : bad) {
    EXPECT_TRUE(Send(b).empty());
    // Garbage before a good frame does not hide it.
    auto withGood = b;
    const auto good = Frame(37);
    withGood.insert(withGood.end(), good.begin(), good.end());
    dev.ResetInput();
    EXPECT_EQ(Send(withGood).size(), 85u);
  }
  // A frame split over two writes is put together again.
  const auto f = Frame(37);
  EXPECT_TRUE(Send({f.begin(), f.begin() + 2}).empty());
  EXPECT_EQ(Send({f.begin() + 2, f.end()}).size(), 85u);
  // A half frame dropped by ResetInput does not swallow the next one.
  EXPECT_TRUE(Send({0xF1, 0x00, 0x40, 0x13}).empty());
  dev.ResetInput();
  EXPECT_EQ(Send(Frame(37)).size(), 85u);
}

TEST_F(SimDeviceTest, UnknownAndSilentCommandsInNormalMode) {
  for (uint8_t cmd : std::vector<uint8_t>{34, 22, 41, 19, 17, 99}) {
    SimDevice fresh;
    EXPECT_TRUE(fresh.Receive(Frame(cmd), now).empty()) << int{cmd};
  }
  EXPECT_EQ(dev.FrameLog().size(), 0u);
  Send(Frame(37));
  ASSERT_EQ(dev.FrameLog().size(), 1u);
  EXPECT_EQ(dev.FrameLog()[0], Frame(37));
}

}  // namespace
}  // namespace quentaris::sim
