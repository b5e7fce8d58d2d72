// Tests of the byte-order helpers, the frame checksum and the checked command transaction.
#include <gtest/gtest.h>

#include <vector>

#include "DevUtils.h"
#include "FakeLink.h"

namespace quentaris {
namespace {

using Bytes = std::vector<uint8_t>;

// The bit number counts modulo 32, so 46 and -18 both land on bit 14 (46 - 32 and -18 + 32) and
// find 0x4000 set.
TEST(SubRoutUnit, SwapsAndBits) {
  EXPECT_EQ(SwapWord16(0x1234), 0x3412);
  EXPECT_EQ(SwapLong32(0x12345678u), 0x78563412u);
  // With 0xFF as the top byte, a swap that shifted a signed value right would smear ones over the
  // result.
  EXPECT_EQ(SwapLong32(0xFF000001u), 0x010000FFu);
  struct Case {
    int32_t Bit;
    uint32_t Value;
    bool Set;
  };
  const Case cases[] = {{14, 0x4000, true},      {46, 0x4000, true},  {13, 0x4000, false},
                        {31, 0x80000000u, true}, {-18, 0x4000, true}, {0, 0xFFFFFFFEu, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(BitIsSet(c.Bit, c.Value), c.Set) << c.Bit;
  }
}

// Straight from the description of the register, for frames the worked examples do not cover.
uint8_t ReferenceChecksum(const Bytes& frame) {
  // For the hex bytes F1 00 05 25 plus a checksum slot the register goes F1, 36, 66, 86; the low
  // six bits of 86 are 06, the first sum in the worked examples.
  unsigned h = frame[0];
  // The last byte of the frame is left out as the place of the checksum, so the caller passes a
  // frame that includes that byte, whatever it holds.
  for (std::size_t i = 1; i + 1 < frame.size(); ++i) {
    h ^= frame[i];
    // Bit 7 is looked at after the xor and before the shift that drops it; when it was set, 0xD4
    // is folded in.
    h = (h & 0x80) ? (((h << 1) & 0xFF) ^ 0xD4) : ((h << 1) & 0xFF);
  }
  return static_cast<uint8_t>(h & 0x3F);
}

TEST(FrameChecksum, WorkedExamples) {
  struct Case {
    Bytes Frame;  // without the checksum byte
    uint8_t Sum;
  };
  const Case cases[] = {
      {{0xF1, 0x00, 0x05, 0x25}, 0x06}, {{0xF1, 0x00, 0x08, 0x14, 0x00, 0x3F, 0xC0}, 0x2C},
      {{0xF1, 0x00, 0x05, 38}, 0x00},   {{0xF1, 0x00, 0x05, 113}, 0x2E},
      {{0xF1, 0x00, 0x05, 34}, 0x08},   {{0xF1, 0x00, 0x05, 41}, 0x1E},
      {{0xF1, 0x00, 0x05, 22}, 0x20},   {{0xF1, 0x00, 0x01}, 0xF1 & 0x3F},  // loop does not run
  };
  TContext ctx;
  for (const auto& c : cases) {
    // The filler is not zero, so a checksum that ran past the length given in bytes 1 and 2 would
    // take in 0xAA and miss the expected sum.
    ctx.Link.TxBuf.fill(0xAA);
    std::copy(c.Frame.begin(), c.Frame.end(), ctx.Link.TxBuf.begin());
    EXPECT_EQ(FrameChecksum(ctx), c.Sum) << int{c.Frame[3]};
  }
}

TEST(FrameChecksum, LengthBeyondTheBufferStaysInside) {
  TContext ctx;
  ctx.Link.TxBuf.fill(0);
  ctx.Link.TxBuf[0] = 0xF1;
  ctx.Link.TxBuf[1] = 0xFF;
  ctx.Link.TxBuf[2] = 0xFF;
  Bytes whole(ctx.Link.TxBuf.begin(), ctx.Link.TxBuf.end());
  // The reference leaves out the last byte it is given, so it needs one byte more to cover the
  // full buffer.
  whole.push_back(0);  // the register runs over every byte of the buffer and no further
  EXPECT_EQ(FrameChecksum(ctx), ReferenceChecksum(whole));
}

// Starts each test with an open link to device 0 of the fake backend. The wire is shared with that
// backend, so a test scripts replies and inspects frames through it. The port setup is not run
// here.
class Transaction : public ::testing::Test {
 protected:
  Transaction() : wire(std::make_shared<test::FakeWire>()) {
    ctx.Link.SetBackend(std::make_shared<test::FakeBackend>(wire));
    ctx.Link.ReportSwitch = false;
    // EXPECT and not ASSERT: a fatal assertion returns from its function, which a constructor does
    // not allow.
    EXPECT_EQ(ctx.Link.UsbOpen(0), FT_OK);
  }
  std::shared_ptr<test::FakeWire> wire;
  TContext ctx;
};

TEST_F(Transaction, IdentifyRequestOnTheWire) {
  wire->Rx = {0x99, 0x98};  // stale bytes from an earlier exchange
  Bytes reply(85, 0);
  reply[0] = 0xF1;
  reply[3] = 37;
  wire->Replies.push_back(reply);
  EXPECT_TRUE(SendCommand(ctx, ctx.DeviceAddress, 37, 5, 85));
  ASSERT_EQ(wire->Frames.size(), 1u);
  EXPECT_EQ(wire->Frames[0], (Bytes{0xF1, 0x00, 0x05, 0x25, 0x06}));
  // The fake queues the reply during the write, so the purge has to come first. Without it the
  // reply would sit two bytes late behind 99 98; after the write it would throw the reply away.
  EXPECT_EQ(wire->Purges, 1);
  EXPECT_EQ(wire->Reads, 1);
}

TEST_F(Transaction, NoReplyMeansNoPurgeAndNoRead) {
  EXPECT_TRUE(SendCommand(ctx, ctx.DeviceAddress, 34, 5, 0));
  EXPECT_EQ(wire->Frames.at(0), (Bytes{0xF1, 0x00, 0x05, 34, 0x08}));
  EXPECT_EQ(wire->Purges, 0);
  EXPECT_EQ(wire->Reads, 0);
}

TEST_F(Transaction, BlockFrameCarriesItsLengthAndKeepsThePayload) {
  auto& tx = ctx.Link.TxBuf;
  for (std::size_t i = 4; i < 520; ++i) {
    // The payload is in the buffer before the call, so SendCommand may fill in only bytes 0 to 3
    // and the checksum at 520.
    tx[i] = static_cast<uint8_t>(i * 7);
  }
  EXPECT_TRUE(SendCommand(ctx, ctx.DeviceAddress, 19, 521, 0));
  ASSERT_EQ(wire->Frames.size(), 1u);
  const Bytes& frame = wire->Frames[0];
  ASSERT_EQ(frame.size(), 521u);
  // 521 is 0x0209, sent high byte first.
  EXPECT_EQ(frame[1], 0x02);
  EXPECT_EQ(frame[2], 0x09);
  for (std::size_t i = 4; i < 520; ++i) {
    ASSERT_EQ(frame[i], static_cast<uint8_t>(i * 7)) << i;
  }
  EXPECT_EQ(frame[520], ReferenceChecksum(frame));
}

TEST_F(Transaction, AddressGoesIntoTheFirstByte) {
  EXPECT_TRUE(SendCommand(ctx, 0x12, 22, 5, 0));
  EXPECT_EQ(wire->Frames.at(0)[0], 0x02);  // 0xF0 + 0x12 wraps
}

// A one-byte reply needs 1 in its high nibble. A longer one needs F there and the command echoed
// in byte 3, except that 38 is echoed as 37. With the status mask on, the low nibble has to be 1
// as well.
TEST_F(Transaction, ReplyChecks) {
  struct Case {
    const char* Name;
    int32_t Command;
    int32_t ReplyLength;
    Bytes Reply;
    int32_t StatusMaskOn;
    bool Accepted;
  };
  const Case cases[] = {
      {"ack 0x10", 41, 1, {0x10}, 0, true},
      {"ack 0x1F", 41, 1, {0x1F}, 0, true},
      {"ack 0x20", 41, 1, {0x20}, 0, false},
      {"ack 0x0F", 41, 1, {0x0F}, 0, false},
      {"38 answered with 37", 38, 21, {0xF1, 0, 21, 37}, 0, true},
      {"38 answered with 38", 38, 21, {0xF1, 0, 21, 38}, 0, false},
      {"37 answered with 37", 37, 85, {0xF1, 0, 85, 37}, 0, true},
      {"113 answered with 37", 113, 13, {0xF1, 0, 13, 37}, 0, false},
      {"113 answered with 113", 113, 13, {0xF1, 0, 13, 113}, 0, true},
      {"high nibble E", 37, 85, {0xEF, 0, 85, 37}, 0, false},
      {"status nibble ignored when off", 37, 85, {0xF7, 0, 85, 37}, 0, true},
      {"status 1 with F1", 37, 85, {0xF1, 0, 85, 37}, 1, true},
      {"status 1 with F0", 37, 85, {0xF0, 0, 85, 37}, 1, false},
      {"status 1 with ack 0x11", 41, 1, {0x11}, 1, true},
      {"status 1 with ack 0x10", 41, 1, {0x10}, 1, false},
  };
  for (const auto& c : cases) {
    ctx.StatusMaskOn = c.StatusMaskOn;
    Bytes reply = c.Reply;
    // Padding with zeros gives the reply its full length, so the header bytes alone decide the
    // case.
    reply.resize(static_cast<std::size_t>(c.ReplyLength), 0);
    wire->Replies = {reply};
    EXPECT_EQ(SendCommand(ctx, ctx.DeviceAddress, c.Command, 5, c.ReplyLength), c.Accepted) << c.Name;
  }
}

TEST_F(Transaction, FailuresOfTheLink) {
  Bytes reply(85, 0);
  reply[0] = 0xF1;
  reply[3] = 37;

  // Part of the reply arrived before the time-out.
  wire->Replies = {Bytes(reply.begin(), reply.begin() + 40)};
  EXPECT_FALSE(SendCommand(ctx, ctx.DeviceAddress, 37, 5, 85));

  // The read reported an error although the bytes are there.
  wire->Replies = {reply};
  wire->ReadStatus = FT_IO_ERROR;
  EXPECT_FALSE(SendCommand(ctx, ctx.DeviceAddress, 37, 5, 85));
  EXPECT_EQ(ctx.Link.LinkStatus, FT_IO_ERROR);
  // Back to a good status, so that the next case can fail through the short write alone.
  wire->ReadStatus = FT_OK;

  // Only part of the frame went out: no read is made.
  const int readsBefore = wire->Reads;
  wire->WriteLimit = 3;
  wire->Replies = {reply};
  EXPECT_FALSE(SendCommand(ctx, ctx.DeviceAddress, 37, 5, 85));
  // The count is compared with the one before, since the two cases above have already read.
  EXPECT_EQ(wire->Reads, readsBefore);
}

TEST_F(Transaction, FrameLengthOutsideTheBuffersIsRefused) {
  // The shortest frame is 5 bytes: address, two length bytes, command and checksum. The longest
  // fills the link buffer.
  for (const int32_t n : {0, 4, static_cast<int32_t>(LinkBufSize) + 1}) {
    EXPECT_FALSE(SendCommand(ctx, ctx.DeviceAddress, 37, n, 0)) << n;
  }
  EXPECT_FALSE(SendCommand(ctx, ctx.DeviceAddress, 37, 5, -1));
  EXPECT_TRUE(wire->Frames.empty());
}

TEST_F(Transaction, EchoIsReadBackAndDiscarded) {
  ctx.EchoOn = true;
  // The echo of the five frame bytes comes first, then the acknowledge.
  wire->Replies = {{0xF1, 0x00, 0x05, 41, 0x1E, 0x10}};
  EXPECT_EQ(TransmitBytes(ctx, 5), 5);
  // The one read takes exactly the five echoed bytes; a sixth would swallow the acknowledge that
  // ReceiveBytes fetches next.
  EXPECT_EQ(wire->Reads, 1);
  EXPECT_EQ(ReceiveBytes(ctx, 1), 1);
  EXPECT_EQ(ctx.Link.RxBuf[0], 0x10);
}

TEST_F(Transaction, ReceiveBytesCountsOnlyGoodReads) {
  wire->Rx = {1, 2, 3};
  EXPECT_EQ(ReceiveBytes(ctx, 5), 3);
  wire->Rx = {1, 2, 3};
  wire->ReadStatus = FT_IO_ERROR;
  // The fake hands over all three bytes here too, but a failed status makes the count 0.
  EXPECT_EQ(ReceiveBytes(ctx, 3), 0);
}

TEST_F(Transaction, StatusMaskFollowsTheSetting) {
  EXPECT_EQ(StatusMask(ctx), 0x00);
  ctx.StatusMaskOn = 1;
  EXPECT_EQ(StatusMask(ctx), 0x0F);
}

TEST_F(Transaction, ConfigurePortSettingsInOrder) {
  ConfigurePort(ctx);
  // The fake logs the setters in call order, so this comparison fixes their sequence as well as
  // their values.
  const std::vector<std::string> expected = {
      "baud 115200", "data 8 0 0", "flow 0 17 19", "timeouts 1200 1200", "clrdtr", "clrrts", "latency 1"};
  EXPECT_EQ(wire->Calls, expected);
}

}  // namespace
}  // namespace quentaris
