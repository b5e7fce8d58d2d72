// Bootloader block commands on a scripted link: frame bytes, chunk order, status tests, codes and progress.
#include <gtest/gtest.h>

#include <limits>
#include <numeric>

#include "BlockCmds.h"
#include "DevUtils.h"
#include "FirmwareTestSupport.h"

namespace quentaris {
namespace {

using testing::ScriptedContext;
using Bytes = std::vector<uint8_t>;

// Drives the bootloader's erase, write and read commands over a scripted link that records each
// frame sent and answers it through a function the test installs. GoodReply builds a correct
// answer, and tests damage it to provoke one return code at a time. Ranges are given as first and
// last address, both inclusive, and are cut into chunks that go out from the top address down.
// Besides frames and codes, the tests check the waits, progress positions and message handling
// requested from the simulated window.
constexpr uint8_t Ack = 0x10;

// Replies as a well-behaved bootloader would; each one can be spoiled by the test.
Bytes GoodReply(const Bytes& f) {
  // Byte 3 of a frame is the command. 17, 23 and 25 are answered with data; whatever else is sent
  // gets the single acknowledge byte.
  const uint8_t cmd = f[3];
  if (cmd == 17 || cmd == 23 || cmd == 25) {
    // The request's length tells the two read forms apart. Size bytes 0x02 0x00 ask for 512 bytes,
    // so the reply has 521: 8 in front, the data, and one last byte left at 0.
    if (f.size() == 11) {  // 32-bit read: n + 9 bytes, address echoed
      const std::size_t n = static_cast<std::size_t>(f[8] << 8 | f[9]);
      Bytes r(n + 9, 0);
      r[0] = 0xF0;
      r[3] = cmd;
      std::copy(f.begin() + 4, f.begin() + 8, r.begin() + 4);
      // Data counts up from the low byte of the requested address, so stored bytes can be traced
      // back to their request.
      for (std::size_t i = 0; i < n; ++i) r[8 + i] = static_cast<uint8_t>(f[7] + i);
      return r;
    }
    // A count of 0x40 gives a 72-byte reply, with the data starting at index 7, one earlier than
    // in the 32-bit form.
    const std::size_t n = f[7];  // 8-bit read: n + 8 bytes, 16-bit address at 5..6
    Bytes r(n + 8, 0);
    r[0] = 0xF0;
    r[3] = cmd;
    r[5] = f[5];
    r[6] = f[6];
    for (std::size_t i = 0; i < n; ++i) r[7 + i] = static_cast<uint8_t>(f[6] + i);
    return r;
  }
  return {Ack};
}

class BlockCmds : public ::testing::Test {
 protected:
  void Answer(std::function<Bytes(const Bytes&)> fn) { S.State->Answer = std::move(fn); }
  const std::vector<Bytes>& Frames() const { return S.State->Frames; }
  ScriptedContext S;
  // A shorthand for the context inside S, so it has to be declared after S.
  TContext& Ctx = S.Ctx;
};

TEST_F(BlockCmds, FrameBytesOfTheBootloaderExamples) {
  Answer(GoodReply);
  ASSERT_EQ(ErasePages(Ctx, 1, 64448, 64511, 1, 0, 0), 0);
  ASSERT_EQ(ReadBlocks32(Ctx, 1, 0x3FE00, 0x3FFFF, 1, 0, 0), 0);
  ASSERT_EQ(ReadPages8(Ctx, 1, 64448, 64511, 1, 0, 0), 0);
  ASSERT_EQ(Frames().size(), 3u);
  // Byte 2 is the frame's length, 8, and 0x14 is the erase command, 20. The address bytes 00 FB C0
  // are page 64448.
  EXPECT_EQ(Frames()[0], (Bytes{0xF1, 0x00, 0x08, 0x14, 0x00, 0xFB, 0xC0, 0x14}));
  // The 32-bit address carries 0x80 in its top byte: 0x3FE00 goes out as 80 03 FE 00, followed by
  // the size 0x0200, which is 512.
  EXPECT_EQ(Frames()[1], (Bytes{0xF1, 0x00, 0x0B, 0x11, 0x80, 0x03, 0xFE, 0x00, 0x02, 0x00, 0x18}));
  EXPECT_EQ(Frames()[2], (Bytes{0xF1, 0x00, 0x09, 0x11, 0x00, 0xFB, 0xC0, 0x40, 0x08}));
}

TEST_F(BlockCmds, WriteFramesCarryTheBufferBytesAndTheTypeOffsets) {
  Answer(GoodReply);
  // The fill wraps every 256 bytes, so the byte at address 0x100 is 0 again and the first frame's
  // data is 00 01 02.
  std::iota(Ctx.ImageBuf.begin(), Ctx.ImageBuf.end(), uint8_t{0});
  Ctx.Type3Buf.assign(512, 0xA5);
  ASSERT_EQ(WriteBlocks32(Ctx, 1, 0x100, 0x102, 1, 0, 0), 0);
  ASSERT_EQ(WriteBlocks32(Ctx, 1, 8, 8, 3, 0, 0), 0);
  ASSERT_EQ(WritePages8(Ctx, 1, 0x40, 0x7F, 1, 0, 0), 0);
  ASSERT_EQ(Frames().size(), 3u);
  Bytes w32{0xF1, 0x00, 0x0C, 19, 0x80, 0x00, 0x01, 0x00, 0x00, 0x01, 0x02, 0};
  // The checksum is taken from the frame itself here, since the loop at the end recomputes it for
  // every frame.
  w32.back() = Frames()[0].back();
  EXPECT_EQ(Frames()[0], w32);
  // Memory type 3 adds 0x800000 to the address on the wire, so address 8 becomes 80 80 00 08,
  // while the data byte comes from index 8 of Type3Buf.
  EXPECT_EQ(Bytes(Frames()[1].begin(), Frames()[1].begin() + 9),
            (Bytes{0xF1, 0x00, 0x0A, 19, 0x80, 0x80, 0x00, 0x08, 0xA5}));
  const Bytes& w8 = Frames()[2];
  ASSERT_EQ(w8.size(), 72u);
  EXPECT_EQ(Bytes(w8.begin(), w8.begin() + 8), (Bytes{0xF1, 0x00, 0x48, 19, 0x00, 0x00, 0x40, 0x40}));
  // Each frame's last byte is the checksum of the bytes before it.
  for (const Bytes& f : Frames()) {
    // FrameChecksum works on the link's send buffer, so each recorded frame is put back there
    // first.
    std::copy(f.begin(), f.end(), Ctx.Link.TxBuf.begin());
    EXPECT_EQ(f.back(), FrameChecksum(Ctx));
  }
}

TEST_F(BlockCmds, ChunksGoTopDownOnMultiplesOfTheirSize) {
  Answer(GoodReply);
  ASSERT_EQ(WriteBlocks32(Ctx, 1, 0, 1000, 1, 0, 0), 0);
  ASSERT_EQ(Frames().size(), 2u);
  // 0..1000 holds 1001 bytes. The upper chunk starts at the multiple 512 and has 489 of them; the
  // full chunk 0..511 follows. The 9 extra bytes are the frame around the data.
  EXPECT_EQ(Frames()[0].size(), 489u + 9);
  EXPECT_EQ(Frames()[0][6], 0x02);  // 512
  EXPECT_EQ(Frames()[1].size(), 512u + 9);
  EXPECT_EQ(Frames()[1][6], 0x00);

  S.State->Frames.clear();
  // Drops the waits recorded so far, so that the last check sees those of the erase alone.
  S.Ui.Waits.clear();
  ASSERT_EQ(ErasePages(Ctx, 1, 0, 64511, 1, 0, 0), 0);
  ASSERT_EQ(Frames().size(), 1008u);
  for (std::size_t k = 0; k < Frames().size(); ++k) {
    // 64512 bytes make 1008 pages of 64. The first erased is 64448, and with k = 1007 the address
    // reaches exactly 0.
    const auto page = static_cast<int32_t>(64448 - 64 * k);
    ASSERT_EQ(Frames()[k][4] << 16 | Frames()[k][5] << 8 | Frames()[k][6], page) << k;
  }
  EXPECT_EQ(S.Ui.Waits, std::vector<int>(1008, 10));
}

TEST_F(BlockCmds, PageDelaysFollowTheMemoryType) {
  Answer(GoodReply);
  ASSERT_EQ(WritePages8(Ctx, 1, 0, 63, 1, 0, 0), 0);  // 64 bytes: 6 ms
  ASSERT_EQ(WritePages8(Ctx, 1, 0, 24, 2, 0, 0), 0);  // 25 bytes: 2 ms
  ASSERT_EQ(WritePages8(Ctx, 1, 0, 8, 2, 0, 0), 0);   // 9 bytes: no wait
  ASSERT_EQ(WritePages8(Ctx, 1, 3, 66, 3, 0, 0), 0);  // type 3, unaligned: 64 then 3 * 10 ms
  // Types 1 and 2 wait a tenth of the byte count in whole milliseconds, so 9 bytes give 0 and no
  // wait is requested. Type 3 waits 10 ms per byte: 3..66 is cut at 64, the upper 3 bytes go first
  // with 30 ms, then the lower 61 with 610 ms.
  EXPECT_EQ(S.Ui.Waits, (std::vector<int>{6, 2, 30, 610}));
  // Frame 3 is the first one of the type 3 write, which uses command 24 where type 1 uses 19.
  EXPECT_EQ(Frames()[3][3], 24);
}

TEST_F(BlockCmds, UnacceptableRangesSendNothing) {
  Answer(GoodReply);
  struct Case {
    const char* Name;
    std::function<uint8_t()> Run;
  };
  const Case cases[] = {
      {"erase, last not at a page end", [&] { return ErasePages(Ctx, 1, 0, 64510, 1, 0, 0); }},
      {"erase, first not at a page start", [&] { return ErasePages(Ctx, 1, 1, 64511, 1, 0, 0); }},
      {"erase, memory type 2", [&] { return ErasePages(Ctx, 1, 0, 63, 2, 0, 0); }},
      {"erase, last below first", [&] { return ErasePages(Ctx, 1, 64, 63, 1, 0, 0); }},
      {"write32, last below first", [&] { return WriteBlocks32(Ctx, 1, 10, 9, 1, 0, 0); }},
      {"write32, beyond the buffer", [&] { return WriteBlocks32(Ctx, 1, 0, 0x40000, 1, 0, 0); }},
      {"write32, negative first", [&] { return WriteBlocks32(Ctx, 1, -5, 10, 1, 0, 0); }},
      {"write32, memory type 5", [&] { return WriteBlocks32(Ctx, 1, 0, 10, 5, 0, 0); }},
      {"write8, type 1 unaligned", [&] { return WritePages8(Ctx, 1, 0, 62, 1, 0, 0); }},
      {"write8, memory type 4", [&] { return WritePages8(Ctx, 1, 0, 63, 4, 0, 0); }},
      {"write8, type 3 beyond its 512 bytes", [&] { return WritePages8(Ctx, 1, 0, 512, 3, 0, 0); }},
      {"read32, last below first", [&] { return ReadBlocks32(Ctx, 1, 1, 0, 1, 0, 0); }},
      {"read32, negative first", [&] { return ReadBlocks32(Ctx, 1, -1, 0, 1, 0, 0); }},
      {"read8, last below first", [&] { return ReadPages8(Ctx, 1, 1, 0, 1, 0, 0); }},
      {"read8, memory type 4", [&] { return ReadPages8(Ctx, 1, 0, 63, 4, 0, 0); }},
  };
  for (const Case& c : cases) {
    // The counter runs on over all cases, so each case is compared with its own starting value. A
    // refused range still purges the link once, though no frame goes out.
    const int purges = S.State->Purges;
    EXPECT_EQ(c.Run(), 6) << c.Name;
    EXPECT_EQ(S.State->Purges, purges + 1) << c.Name;
  }
  EXPECT_TRUE(Frames().empty());
}

// The failure point of a refused range counts the addresses it spans, capped where no int32_t holds the count.
TEST_F(BlockCmds, RefusedRangeRecordsItsSpan) {
  constexpr int32_t Min = std::numeric_limits<int32_t>::min();
  constexpr int32_t Max = std::numeric_limits<int32_t>::max();
  struct Case {
    int32_t First;
    int32_t Last;
    int32_t Length;
  };
  // The length is last - first + 1, so -5..10 gives 16 and 10..9 gives 0. From the minimum, a
  // range to -2 spans 2147483647 addresses and just fits; one to -1 spans one more and is capped
  // to the same value.
  const Case cases[] = {
      {-5, 10, 16},    {10, 9, 0},     {-1818582784, 352321536, Max},
      {Min, Max, Max}, {Min, -1, Max}, {Min, -2, Max},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadBlocks32(Ctx, 1, c.First, c.Last, 1, 0, 0), 6);
    EXPECT_EQ(Ctx.LastFailure, (TFailurePoint{17, c.First, c.Length})) << c.First << ".." << c.Last;
  }
  EXPECT_TRUE(Frames().empty());
}

TEST_F(BlockCmds, ReplyFaultsGiveTheirCodes) {
  using Op = uint8_t (*)(TContext&, uint8_t, int32_t, int32_t, uint8_t, int32_t, int32_t);
  const Op erase = ErasePages;
  const Op write32 = WriteBlocks32;
  const Op write8 = WritePages8;
  // The read functions take a further parameter for delivery, so they are wrapped to match the
  // common signature.
  const Op read32 = [](TContext& c, uint8_t a, int32_t f, int32_t l, uint8_t m, int32_t s, int32_t e) {
    return ReadBlocks32(c, a, f, l, m, s, e);
  };
  const Op read8 = [](TContext& c, uint8_t a, int32_t f, int32_t l, uint8_t m, int32_t s, int32_t e) {
    return ReadPages8(c, a, f, l, m, s, e);
  };
  // Turns a change to a reply into a complete answer function: the correct reply is built first,
  // then the change is applied, so each case differs from a good reply in one respect.
  auto spoil = [](std::function<void(Bytes&)> fn) {
    return [fn](const Bytes& f) {
      Bytes r = GoodReply(f);
      fn(r);
      return r;
    };
  };
  struct Case {
    const char* Name;
    Op Run;
    int32_t StatusMaskOn;
    std::function<Bytes(const Bytes&)> Reply;
    uint8_t Code;
  };
  // With the mask off only the high nibble of the status counts, so writes accept 0x1F and reads
  // accept 0xFF. With it on the low nibble must be 1 as well, so even the untouched replies 0x10
  // and 0xF0 are refused. An erase reports a wrong low nibble as 5, the writes as 6.
  const Case cases[] = {
      {"erase, no reply", erase, 0, [](const Bytes&) { return Bytes{}; }, 5},
      {"erase, status 0x20", erase, 0, spoil([](Bytes& r) { r[0] = 0x20; }), 7},
      {"erase, status nibble off", erase, 1, spoil([](Bytes& r) { r[0] = 0x10; }), 5},
      {"erase, status nibble on", erase, 1, spoil([](Bytes& r) { r[0] = 0x11; }), 0},
      {"write32, no reply", write32, 0, [](const Bytes&) { return Bytes{}; }, 5},
      {"write32, status 0x0F", write32, 0, spoil([](Bytes& r) { r[0] = 0x0F; }), 7},
      {"write32, status 0x1F", write32, 0, spoil([](Bytes& r) { r[0] = 0x1F; }), 0},
      {"write32, status nibble off", write32, 1, spoil([](Bytes& r) { r[0] = 0x12; }), 6},
      {"write8, status 0x20", write8, 0, spoil([](Bytes& r) { r[0] = 0x20; }), 7},
      {"write8, status nibble off", write8, 1, spoil([](Bytes& r) { r[0] = 0x10; }), 6},
      {"read32, short reply", read32, 0, spoil([](Bytes& r) { r.pop_back(); }), 5},
      {"read32, status 0x1F", read32, 0, spoil([](Bytes& r) { r[0] = 0x1F; }), 6},
      {"read32, status 0xFF", read32, 0, spoil([](Bytes& r) { r[0] = 0xFF; }), 0},
      {"read32, status 0xF0 with mask on", read32, 1, spoil([](Bytes&) {}), 6},
      {"read32, status 0xF1 with mask on", read32, 1, spoil([](Bytes& r) { r[0] = 0xF1; }), 0},
      {"read32, echo 23 for 17", read32, 0, spoil([](Bytes& r) { r[3] = 23; }), 8},
      {"read32, address 0x8003FF00", read32, 0, spoil([](Bytes& r) {
         // 0x3FF00 itself lies inside the image buffer, but 512 bytes from there would end at
         // 0x400FF, beyond the last address 0x3FFFF.
         std::copy_n(Bytes{0x80, 0x03, 0xFF, 0x00}.begin(), 4, r.begin() + 4);
       }),
       9},
      {"read8, short reply", read8, 0, spoil([](Bytes& r) { r.resize(8); }), 5},
      {"read8, status 0x1F", read8, 0, spoil([](Bytes& r) { r[0] = 0x1F; }), 6},
      {"read8, echo 23 for 17", read8, 0, spoil([](Bytes& r) { r[3] = 23; }), 8},
  };
  for (const Case& c : cases) {
    Ctx.StatusMaskOn = c.StatusMaskOn;
    Answer(c.Reply);
    // The masked start is 0xFE00, so the range ends at 0xFFFF and also fits the 16-bit addresses
    // of the 8-bit commands.
    const uint8_t code = c.Run(Ctx, 1, 0x3FE00 & 0xFFC0, (0x3FE00 & 0xFFC0) + 511, 1, 0, 0);
    EXPECT_EQ(code, c.Code) << c.Name;
    // The 512 bytes are one 32-bit chunk or eight 64-byte pages. A failing case stops after its
    // first frame.
    EXPECT_EQ(Frames().size(), c.Code == 0 ? 8u / (c.Run == read32 || c.Run == write32 ? 8u : 1u) : 1u)
        << c.Name;
    S.State->Frames.clear();
  }
  // The 8-bit read checks the reply address against the whole buffer of its memory type.
  Ctx.StatusMaskOn = 0;
  Answer([](const Bytes& f) {
    Bytes r = GoodReply(f);
    r[5] = 0xFF;
    r[6] = 0xC1;
    return r;
  });
  // 64 bytes from 0xFFC1 reach up to 0x10000. That is too far for memory type 2, while the type 1
  // buffer has room for it, so the same reply is accepted below.
  EXPECT_EQ(ReadPages8(Ctx, 1, 0, 63, 2, 0, 0), 9);
  EXPECT_EQ(ReadPages8(Ctx, 1, 0, 63, 1, 0, 0), 0);
}

TEST_F(BlockCmds, ShortWriteGivesFourAndStops) {
  Answer(GoodReply);
  // Counted from 0, so the second of the four page frames is cut short; it is still recorded, and
  // the remaining two are never sent.
  S.State->ShortWriteAtFrame = 1;
  EXPECT_EQ(ErasePages(Ctx, 1, 0, 255, 1, 0, 0), 4);
  EXPECT_EQ(Frames().size(), 2u);
}

TEST_F(BlockCmds, ReadsStoreWhereTheReplySaysAndReportDelivery) {
  // The device labels the lower chunk with the upper chunk's address.
  Answer([](const Bytes& f) {
    Bytes r = GoodReply(f);
    r[6] = 0x02;
    return r;
  });
  Ctx.ImageBuf.assign(Ctx.ImageBuf.size(), 0xEE);
  std::vector<bool> delivered(Ctx.ImageBuf.size(), false);
  // The read returns 0 although half the range never arrived. Only the delivered flags show the
  // gap, so a caller that needs the whole range has to look at them.
  ASSERT_EQ(ReadBlocks32(Ctx, 1, 0, 1023, 1, 0, 0, &delivered), 0);
  // Both replies claim address 512, so the second overwrites the first and addresses 0..511 stay
  // unmarked.
  EXPECT_EQ(std::count(delivered.begin(), delivered.end(), true), 512);
  EXPECT_TRUE(delivered[512] && delivered[1023] && !delivered[0] && !delivered[511]);
  EXPECT_EQ(Ctx.ImageBuf[0], 0xEE);
  EXPECT_EQ(Ctx.ImageBuf[512], 0x00);  // the lower request's data, filled from its requested low byte
}

TEST_F(BlockCmds, ProgressOverTheMainRange) {
  Answer(GoodReply);
  // The last two arguments are the bar positions at the start and the end of the command. The
  // range is 480 chunks mapped onto 0..25, so many chunks leave the position unchanged.
  ASSERT_EQ(WriteBlocks32(Ctx, 1, 16384, 262143, 1, 0, 25), 0);
  const std::vector<int> writes = S.Ui.Positions;
  ASSERT_FALSE(writes.empty());
  EXPECT_TRUE(std::is_sorted(writes.begin(), writes.end()));
  EXPECT_EQ(writes.front(), 0);
  EXPECT_EQ(writes.back(), 25);
  EXPECT_EQ(S.Ui.Panel, u"Update 25%");
  // Messages are handled only when the bar is set, never for a position it already shows (above 0).
  EXPECT_EQ(S.Ui.ProcessCount, static_cast<int>(writes.size()));

  // Cleared so that the order check covers the read alone, which carries the bar on from 25 to 50.
  S.Ui.Positions.clear();
  ASSERT_EQ(ReadBlocks32(Ctx, 1, 16384, 262143, 1, 25, 50), 0);
  EXPECT_TRUE(std::is_sorted(S.Ui.Positions.begin(), S.Ui.Positions.end()));
  EXPECT_EQ(S.Ui.Positions.back(), 50);
  EXPECT_EQ(S.Ui.Panel, u"Update 50%");
}

TEST_F(BlockCmds, ProgressOffStillKeepsTheWindowAlive) {
  Answer(GoodReply);
  ASSERT_EQ(WriteBlocks32(Ctx, 1, 0, 2047, 1, 0, 0), 0);
  // Equal start and end positions turn progress off, yet messages are still handled once for each
  // of the four 512-byte chunks.
  EXPECT_EQ(S.Ui.ProcessCount, 4);
  EXPECT_TRUE(S.Ui.Positions.empty());
  // The 32-bit read reports its end even with progress off; the 8-bit read does not.
  ASSERT_EQ(ReadBlocks32(Ctx, 1, 0, 2047, 1, 0, 0), 0);
  EXPECT_EQ(S.Ui.Positions, std::vector<int>{0});
  ASSERT_EQ(ReadPages8(Ctx, 1, 0, 255, 1, 0, 0), 0);
  EXPECT_EQ(S.Ui.Positions, std::vector<int>{0});
}

TEST_F(BlockCmds, SetProgressChangesTheTextOnlyWhenThePositionMoves) {
  SetProgress(Ctx, 30);
  SetProgress(Ctx, 30);
  EXPECT_EQ(S.Ui.PanelChanges, 1);
  EXPECT_EQ(S.Ui.Panel, u"Update 30%");
  SetProgress(Ctx, 0);
  SetProgress(Ctx, 0);
  // Position 0 is the exception: both calls set the text again, which adds two changes to the one
  // made for 30.
  EXPECT_EQ(S.Ui.PanelChanges, 3);
  // The text shows the bar's own position, which stays within 0..100.
  SetProgress(Ctx, 0, 100, 10, 20);
  // The third argument is the total and the fourth the part done, so 20 of 10 would give 200 and
  // is held at 100.
  EXPECT_EQ(S.Ui.Panel, u"Update 100%");
  SetProgress(Ctx, 5, 10, 0, 3);
  // A total of 0 must not be divided by; the bar then takes the start position.
  EXPECT_EQ(S.Ui.Positions.back(), 5);
  // span * done beyond 32 bits still divides correctly.
  SetProgress(Ctx, 0, 100, 2100000000, 2000000000);
  // 100 * 2000000000 / 2100000000 is 95.2, cut to 95; the product needs more than 32 bits.
  EXPECT_EQ(S.Ui.Positions.back(), 95);
  EXPECT_EQ(ReadStatusMask(Ctx), 0xF0);
  Ctx.StatusMaskOn = 1;
  // The full mask makes the low status nibble count too, which the reply cases with the mask on
  // rely on.
  EXPECT_EQ(ReadStatusMask(Ctx), 0xFF);
}

TEST_F(BlockCmds, WaitMsAsksTheWindowForTheWholeWait) {
  WaitMs(Ctx, 0);
  WaitMs(Ctx, -3);
  EXPECT_TRUE(S.Ui.Waits.empty());
  WaitMs(Ctx, 500);
  // The wait is handed over in one request of 500, not split into steps, while zero and negative
  // times request nothing.
  EXPECT_EQ(S.Ui.Waits, std::vector<int>{500});
}

}  // namespace
}  // namespace quentaris
