// Tests of the simulated device's protocol engine: frames, identification, bootloaders, restart, faults.
#include <gtest/gtest.h>

#include <functional>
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

std::vector<uint8_t> Pattern(std::size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<uint8_t>(first + i * 7);
  }
  return v;
}

TEST_F(SimDeviceTest, MainBootloaderRoundTripPerMemoryType) {
  const struct {
    uint8_t write, read;
    uint32_t addr;
    std::size_t n;
  } cases[] = {
      {19, 17, 0x80000000u + 0x3FE00, 512},  // main flash, topmost block
      {19, 17, 0x80000000u + 0x4000, 489},   // main flash, short block
      {19, 17, 0x80800000u + 0x100, 256},    // type 3
      {18, 23, 0xFF00, 256},                 // type 2, no offset
  };
  EnterMainBoot();
  for (const auto& c : cases) {
    const auto data = Pattern(c.n, static_cast<uint8_t>(c.addr));
    EXPECT_EQ(Send(MainWrite(c.write, c.addr, data)), std::vector<uint8_t>{0x10});
    const auto r = Send(MainRead(c.read, c.addr, static_cast<uint16_t>(c.n)));
    ASSERT_EQ(r.size(), c.n + 9);
    EXPECT_EQ(r[0], 0xF1);
    EXPECT_EQ(((r[1] << 8) | r[2]), static_cast<int>(c.n + 9));
    EXPECT_EQ(r[3], c.read);
    EXPECT_EQ(((uint32_t{r[4]} << 24) | (uint32_t{r[5]} << 16) | (uint32_t{r[6]} << 8) | r[7]), c.addr);
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 8, r.end() - 1), data);
  }
  const auto flash = dev.MainFlash();
  ASSERT_EQ(flash.size(), 0x40000u);
  EXPECT_EQ(flash[0x3FFFF], Pattern(512, 0x00)[511]);
  EXPECT_EQ(flash[0x3FDFF], 0xFF);  // untouched below the block
}

TEST_F(SimDeviceTest, AuxBootloaderEraseWriteRead) {
  EnterAuxBoot();
  EXPECT_EQ(dev.Mode(), SimMode::AuxBoot);
  dev.FillAuxFlash(0x00);
  EXPECT_EQ(Send(AuxErase(0xFBC0)), std::vector<uint8_t>{0x10});
  auto flash = dev.AuxFlash();
  EXPECT_EQ(flash[0xFBBF], 0x00);
  EXPECT_EQ(flash[0xFBC0], 0xFF);
  EXPECT_EQ(flash[0xFBFF], 0xFF);
  EXPECT_EQ(flash[0xFC00], 0x00);

  const auto data = Pattern(64, 3);
  EXPECT_EQ(Send(AuxWrite(19, 0xFBC0, data)), std::vector<uint8_t>{0x10});
  const auto r = Send(AuxRead(17, 0xFBC0, 64));
  ASSERT_EQ(r.size(), 72u);
  EXPECT_EQ(r[0], 0xF1);
  EXPECT_EQ(r[2], 72);
  EXPECT_EQ(r[3], 17);
  EXPECT_EQ(r[4], 0);
  EXPECT_EQ(r[5], 0xFB);
  EXPECT_EQ(r[6], 0xC0);
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 7, r.end() - 1), data);

  // Flash only clears bits until the page is erased again.
  EXPECT_EQ(Send(AuxWrite(19, 0xFBC0, {0xF0})), std::vector<uint8_t>{0x10});
  EXPECT_EQ(dev.AuxFlash()[0xFBC0], data[0] & 0xF0);

  // The other two memories are plain overwrite.
  for (uint8_t w : {uint8_t{18}, uint8_t{24}}) {
    const uint8_t rd = w == 18 ? 23 : 25;
    EXPECT_EQ(Send(AuxWrite(w, 0x1C0, {0x00})), std::vector<uint8_t>{0x10});
    EXPECT_EQ(Send(AuxWrite(w, 0x1C0, {0xA5, 0x5A})), std::vector<uint8_t>{0x10});
    const auto back = Send(AuxRead(rd, 0x1C0, 2));
    ASSERT_EQ(back.size(), 10u) << int{w};
    EXPECT_EQ(back[7], 0xA5);
    EXPECT_EQ(back[8], 0x5A);
  }
}

TEST_F(SimDeviceTest, AccessOutsideAMemoryFails) {
  const std::vector<uint8_t> two{1, 2};
  const struct {
    bool aux;
    std::vector<uint8_t> frame;
  } cases[] = {
      {false, MainWrite(19, 0x80000000u + 0x3FFFF, two)},
      {false, MainWrite(19, 0x80800000u + 511, two)},
      {false, MainWrite(19, 0x7FFFFFFFu, two)},
      {false, MainWrite(18, 0xFFFF, two)},
      {false, MainRead(17, 0x80000000u + 0x3FFFF, 2)},
      {false, MainRead(17, 0x80000000u, 0)},
      {false, MainRead(23, 0x10000, 1)},
      {true, AuxErase(0x10000)},
      {true, AuxWrite(19, 0xFFFF, two)},
      {true, AuxWrite(24, 511, two)},
      {true, AuxRead(17, 0xFFC0, 65)},
      {true, AuxRead(25, 0x200, 1)},
      {true, AuxRead(23, 0, 0)},
  };
  for (const auto& c : cases) {
    SimDevice fresh;
    using Frames = std::vector<std::vector<uint8_t>>;
    for (const auto& f : c.aux ? Frames{Frame(34), Frame(41)} : Frames{Frame(34)}) {
      fresh.Receive(f, now);
    }
    const auto replies = fresh.Receive(c.frame, now);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Bytes, std::vector<uint8_t>{0x20});
    EXPECT_EQ(fresh.MainFlash(), std::vector<uint8_t>(0x40000, 0xFF));
    EXPECT_EQ(fresh.AuxFlash(), std::vector<uint8_t>(0x10000, 0xFF));
  }
}

TEST_F(SimDeviceTest, RestartAfterCommand22) {
  const struct {
    bool program;
    bool aux;
    bool neverBack;
    uint16_t expectVersion;
  } cases[] = {
      {true, false, false, 0x01C1},
      {true, true, false, 0x01C1},
      {false, false, false, 0x01C0},
      {true, false, true, 0x01C0},
  };
  for (const auto& c : cases) {
    SimDevice d;
    SimFaults f;
    f.NeverComesBack = c.neverBack;
    d.SetFaults(f);
    d.Receive(Frame(34), now);
    if (c.aux) {
      d.Receive(Frame(41), now);
    }
    if (c.program) {
      const auto w = c.aux ? AuxWrite(19, 0, {0x12}) : MainWrite(19, 0x80004000u, {0x12});
      ASSERT_EQ(d.Receive(w, now).at(0).Bytes, std::vector<uint8_t>{0x10});
    }
    EXPECT_TRUE(d.Receive(Frame(22), now).empty());
    EXPECT_EQ(d.Restarts(), 1);
    EXPECT_EQ(d.RestartedFrom(), std::vector<SimMode>{c.aux ? SimMode::AuxBoot : SimMode::MainBoot});
    const auto restart = d.Model().RestartTime;
    EXPECT_FALSE(d.OnBus(now));
    EXPECT_FALSE(d.OnBus(now + restart - std::chrono::milliseconds(1)));
    EXPECT_TRUE(d.Receive(Frame(37), now + restart / 2).empty());  // deaf while away
    EXPECT_EQ(d.OnBus(now + restart), !c.neverBack);
    if (c.neverBack) {
      EXPECT_FALSE(d.OnBus(now + std::chrono::hours(1)));
      continue;
    }
    const auto r = d.Receive(Frame(37), now + restart);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(((r[0].Bytes[16] << 8) | r[0].Bytes[17]), c.expectVersion);
    EXPECT_EQ(d.Mode(), SimMode::Normal);
  }
}

// Power off and on: only a main flash written and not left through 22 keeps the device in its main
// bootloader, where identification goes unanswered and the block reads still answer.
TEST_F(SimDeviceTest, PowerCycleStartsTheMainBootloaderOnlyAfterACutMainWrite) {
  const struct {
    const char* what;
    std::function<void(SimDevice&)> before;
    SimMode after;
  } cases[] = {
      {"untouched", [](SimDevice&) {}, SimMode::Normal},
      {"main bootloader opened, nothing written", [this](SimDevice& d) { d.Receive(Frame(34), now); },
       SimMode::Normal},
      {"main write cut",
       [this](SimDevice& d) {
         d.Receive(Frame(34), now);
         d.Receive(MainWrite(19, 0x80004000u, {0x12}), now);
       },
       SimMode::MainBoot},
      {"main written and restarted, then the auxiliary erase cut",
       [this](SimDevice& d) {
         d.Receive(Frame(34), now);
         d.Receive(MainWrite(19, 0x80004000u, {0x12}), now);
         d.Receive(Frame(22), now);
         const auto back = now + d.Model().RestartTime;
         d.Receive(Frame(34), back);
         d.Receive(Frame(34), back);
         d.Receive(Frame(41), back);
         d.Receive(AuxErase(0), back);
         ASSERT_EQ(d.Mode(), SimMode::AuxBoot);
       },
       SimMode::Normal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimDevice d;
    c.before(d);
    const uint64_t epoch = d.Epoch();
    d.PowerCycle();
    EXPECT_GT(d.Epoch(), epoch);
    EXPECT_EQ(d.Mode(), c.after);
    const auto at = now + std::chrono::seconds(10);
    const auto ident = d.Receive(Frame(37), at);
    EXPECT_EQ(ident.empty(), c.after == SimMode::MainBoot);
    const auto read = d.Receive(MainRead(17, 0x80004000u, 1), at);
    ASSERT_EQ(read.size(), c.after == SimMode::MainBoot ? 1u : 0u);
    if (!read.empty()) {
      EXPECT_EQ(read[0].Bytes.at(8), 0x12);
    }
  }
}

// Each fault, armed alone, against the request it is meant to spoil.
TEST_F(SimDeviceTest, Faults) {
  const auto ident = [](SimDevice& d, Clock::time_point t) { return d.Receive(Frame(37), t); };
  const auto mainBoot = [](SimDevice& d, Clock::time_point t) { d.Receive(Frame(34), t); };
  const auto auxBoot = [](SimDevice& d, Clock::time_point t) {
    d.Receive(Frame(34), t);
    d.Receive(Frame(41), t);
  };
  const struct {
    const char* name;
    std::function<void(SimFaults&)> arm;
    std::function<void(SimDevice&, Clock::time_point)> setup;
    std::function<void(SimDevice&, Clock::time_point)> check;
  } cases[] = {
      {"NoReply", [](SimFaults& f) { f.NoReply = true; }, nullptr,
       [&](SimDevice& d, auto t) { EXPECT_TRUE(ident(d, t).empty()); }},
      {"SilentCommands", [](SimFaults& f) { f.SilentCommands = {37}; }, nullptr,
       [&](SimDevice& d, auto t) {
         EXPECT_TRUE(ident(d, t).empty());
         EXPECT_EQ(d.Receive(Frame(113), t).size(), 1u);
       }},
      {"ShortReply", [](SimFaults& f) { f.ShortReply = 10; }, nullptr,
       [&](SimDevice& d, auto t) { EXPECT_EQ(ident(d, t).at(0).Bytes.size(), 10u); }},
      {"CorruptStatus", [](SimFaults& f) { f.CorruptStatus = true; }, nullptr,
       [&](SimDevice& d, auto t) {
         EXPECT_NE(ident(d, t).at(0).Bytes[0] & 0xF0, 0xF0);
         d.Receive(Frame(34), t);
         EXPECT_NE(d.Receive(Frame(41), t).at(0).Bytes[0] & 0xF0, 0x10);
       }},
      {"WrongEcho", [](SimFaults& f) { f.WrongEcho = true; }, nullptr,
       [&](SimDevice& d, auto t) {
         EXPECT_NE(ident(d, t).at(0).Bytes[3], 37);
         EXPECT_NE(d.Receive(Frame(38), t).at(0).Bytes[3], 37);
       }},
      {"ReplyDelay", [](SimFaults& f) { f.ReplyDelay = std::chrono::milliseconds(3000); }, nullptr,
       [&](SimDevice& d, auto t) {
         EXPECT_EQ(ident(d, t).at(0).ReadyAt, t + std::chrono::milliseconds(3000));
       }},
      {"Unplugged", [](SimFaults& f) { f.Unplugged = true; }, nullptr,
       [&](SimDevice& d, auto t) {
         EXPECT_FALSE(d.OnBus(t));
         EXPECT_TRUE(ident(d, t).empty());
       }},
      {"FailStatusAtBlock", [](SimFaults& f) { f.FailStatusAtBlock = 1; }, mainBoot,
       [&](SimDevice& d, auto t) {
         const std::vector<uint8_t> expect{0x10, 0x20, 0x10};
         for (uint32_t k = 0; k < expect.size(); ++k) {
           EXPECT_EQ(d.Receive(MainWrite(19, 0x80004000u + 512 * k, {0x00}), t).at(0).Bytes[0], expect[k]);
         }
         const auto flash = d.MainFlash();
         EXPECT_EQ((std::vector<uint8_t>{flash[0x4000], flash[0x4200], flash[0x4400]}),
                   (std::vector<uint8_t>{0x00, 0xFF, 0x00}));  // a failed block writes nothing
       }},
      {"FailStatusAtBlockOnErase", [](SimFaults& f) { f.FailStatusAtBlock = 0; }, auxBoot,
       [&](SimDevice& d, auto t) { EXPECT_EQ(d.Receive(AuxErase(0), t).at(0).Bytes[0], 0x20); }},
      {"ReadWrongAddressAtBlock", [](SimFaults& f) { f.ReadWrongAddressAtBlock = 0; }, mainBoot,
       [&](SimDevice& d, auto t) {
         const auto r = d.Receive(MainRead(17, 0x80004000u, 4), t).at(0).Bytes;
         EXPECT_EQ((std::vector<uint8_t>(r.begin() + 4, r.begin() + 8)),
                   (std::vector<uint8_t>{0x80, 0x00, 0x3E, 0x00}));
       }},
      {"ReadWrongAddressAtBlockAux", [](SimFaults& f) { f.ReadWrongAddressAtBlock = 0; }, auxBoot,
       [&](SimDevice& d, auto t) {
         const auto r = d.Receive(AuxRead(17, 0x0100, 4), t).at(0).Bytes;
         EXPECT_EQ(r[5], 0x00);
         EXPECT_EQ(r[6], 0xC0);
       }},
      {"ReadWrongEchoAtBlock", [](SimFaults& f) { f.ReadWrongEchoAtBlock = 1; }, mainBoot,
       [&](SimDevice& d, auto t) {
         EXPECT_EQ(d.Receive(MainRead(17, 0x80004000u, 4), t).at(0).Bytes[3], 17);
         EXPECT_EQ(d.Receive(MainRead(17, 0x80004000u, 4), t).at(0).Bytes[3], 23);
       }},
      {"FlipMainFlashByte", [](SimFaults& f) { f.FlipMainFlashByte = 0x4001; }, mainBoot,
       [&](SimDevice& d, auto t) {
         d.Receive(MainWrite(19, 0x80004000u, {0x11, 0x22, 0x33}), t);
         const auto r = d.Receive(MainRead(17, 0x80004000u, 3), t).at(0).Bytes;
         EXPECT_EQ((std::vector<uint8_t>{r[8], r[9], r[10]}), (std::vector<uint8_t>{0x11, 0xDD, 0x33}));
         EXPECT_EQ(d.MainFlash()[0x4001], 0x22);
       }},
      {"FlipAuxFlashByte", [](SimFaults& f) { f.FlipAuxFlashByte = 2; }, auxBoot,
       [&](SimDevice& d, auto t) {
         d.Receive(AuxWrite(19, 0, {0x11, 0x22, 0x33}), t);
         const auto r = d.Receive(AuxRead(17, 0, 3), t).at(0).Bytes;
         EXPECT_EQ((std::vector<uint8_t>{r[7], r[8], r[9]}), (std::vector<uint8_t>{0x11, 0x22, 0xCC}));
       }},
      {"ReplyFaultAtFrame",
       [](SimFaults& f) {
         f.CorruptStatus = true;
         f.ReplyFaultCommand = 37;
         f.ReplyFaultAtFrame = 1;
       },
       nullptr,
       [&](SimDevice& d, auto t) {
         EXPECT_EQ(d.Receive(Frame(113), t).at(0).Bytes[0], 0xF1);  // another command does not count
         EXPECT_EQ(ident(d, t).at(0).Bytes[0], 0xF1);
         EXPECT_EQ(ident(d, t).at(0).Bytes[0], 0xC1);
         EXPECT_EQ(ident(d, t).at(0).Bytes[0], 0xF1);
       }},
      {"ReplyDelayAtFrame",
       [](SimFaults& f) {
         f.ReplyDelay = std::chrono::milliseconds(700);
         f.ReplyFaultCommand = 38;
         f.ReplyFaultAtFrame = 0;
       },
       nullptr,
       [&](SimDevice& d, auto t) {
         EXPECT_EQ(ident(d, t).at(0).ReadyAt, t);
         EXPECT_EQ(d.Receive(Frame(38), t).at(0).ReadyAt, t + std::chrono::milliseconds(700));
         EXPECT_EQ(d.Receive(Frame(38), t).at(0).ReadyAt, t);
       }},
      {"UnplugAtFrame", [](SimFaults& f) { f.UnplugAtFrame = 1; }, nullptr,
       [&](SimDevice& d, auto t) {
         const uint64_t epoch = d.Epoch();
         // Two frames in one write: the first is answered, the second pulls the plug and is lost.
         std::vector<uint8_t> two = Frame(37);
         const std::vector<uint8_t> cal = Frame(113);
         two.insert(two.end(), cal.begin(), cal.end());
         const auto replies = d.Receive(two, t);
         ASSERT_EQ(replies.size(), 1u);
         EXPECT_EQ(replies[0].Bytes[3], 37);
         EXPECT_FALSE(d.OnBus(t));
         EXPECT_NE(d.Epoch(), epoch);
         EXPECT_TRUE(ident(d, t).empty());
         EXPECT_EQ(d.FrameLog().size(), 1u);
       }},
      {"AuxSilent", [](SimFaults& f) { f.AuxSilent = true; }, nullptr,
       [&](SimDevice& d, auto t) {
         EXPECT_TRUE(d.Receive(Frame(38), t).empty());
         EXPECT_EQ(ident(d, t).size(), 1u);
         d.Receive(Frame(34), t);
         EXPECT_TRUE(d.Receive(Frame(41), t).empty());
         EXPECT_TRUE(d.Receive(AuxErase(0), t).empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimDevice d;
    if (c.setup) {
      c.setup(d, now);
    }
    SimFaults f;
    c.arm(f);
    d.SetFaults(f);
    c.check(d, now);
  }
}

}  // namespace
}  // namespace quentaris::sim
