// Bootloader block commands: frames, status tests, result codes, waits and progress reporting.
#include "BlockCmds.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "DevUtils.h"

namespace quentaris {

namespace {

// Wire details of one memory type for the 32-bit commands. Offset is added to a buffer index to
// form the address sent, and HighestReadable is the last index a reply may fill. ReadBlocks32
// bounds its copy by HighestReadable, so it must stay below the size of the buffer MemTypeBuffer
// returns.
struct Mem32 {
  uint8_t WriteCmd;
  uint8_t ReadCmd;
  uint32_t Offset;
  int32_t HighestReadable;
};

struct Mem8 {
  uint8_t WriteCmd;
  uint8_t ReadCmd;
  bool SlowPages;  // 10 ms per byte instead of n div 10 ms per page
};

const Mem32* Mem32Of(uint8_t MemType) {
  static constexpr Mem32 table[] = {
      {19, 17, 0x80000000u, 0x3FFFF},
      {18, 23, 0u, 0xFFFF},
      {19, 17, 0x80800000u, 511},
      {19, 17, 0x80000000u, 0x31DFF},
  };
  // Types count from 1, so type 1 takes entry 0; the range test must come before the index.
  return MemType >= 1 && MemType <= 4 ? &table[MemType - 1] : nullptr;
}

const Mem8* Mem8Of(uint8_t MemType) {
  static constexpr Mem8 table[] = {{19, 17, false}, {18, 23, false}, {24, 25, true}};
  // Type 4 has no page commands and gives null here.
  return MemType >= 1 && MemType <= 3 ? &table[MemType - 1] : nullptr;
}

void Process(TContext& ctx) {
  if (ctx.Ui != nullptr) ctx.Ui->ProcessMessages();
}

// The low byte of address + 0xF0 opens the frame, so address 1 gives 0xF1. length counts the whole
// frame with its checksum, high byte first: 521 goes out as 0x02, 0x09. FrameChecksum reads those
// two bytes back to know where to stop.
void PutHeader(TContext& ctx, uint8_t address, int32_t length, uint8_t command) {
  auto& tx = ctx.Link.TxBuf;
  tx[0] = static_cast<uint8_t>((address + 0xF0) & 0xFF);
  tx[1] = static_cast<uint8_t>((length >> 8) & 0xFF);
  tx[2] = static_cast<uint8_t>(length & 0xFF);
  tx[3] = command;
}

void Put24(TContext& ctx, std::size_t at, int32_t value) {
  auto& tx = ctx.Link.TxBuf;
  tx[at] = static_cast<uint8_t>((value >> 16) & 0xFF);
  tx[at + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
  tx[at + 2] = static_cast<uint8_t>(value & 0xFF);
}

void Put32(TContext& ctx, std::size_t at, uint32_t value) {
  const uint32_t wire = SwapLong32(value);
  std::memcpy(&ctx.Link.TxBuf[at], &wire, sizeof wire);
}

// Checksum into the last byte, then the whole frame out.
bool SendFrame(TContext& ctx, int32_t length) {
  // FrameChecksum stops at byte length - 2, so address and data must be in TxBuf by now and the
  // header must carry this same length.
  ctx.Link.TxBuf[static_cast<std::size_t>(length - 1)] = FrameChecksum(ctx);
  return TransmitBytes(ctx, length) == length;
}

// With StatusMaskOn at 0 the mask is 0 too and every status passes; with 5, the low four bits must
// be 5, as in 0x15.
bool WriteStatusMaskOk(const TContext& ctx, uint8_t status) {
  return (status & StatusMask(ctx)) == ctx.StatusMaskOn;
}

// With StatusMaskOn at 0 any byte from 0xF0 to 0xFF passes; with 5, only 0xF5 does.
bool ReadStatusOk(const TContext& ctx, uint8_t status) {
  return (status & ReadStatusMask(ctx)) == ctx.StatusMaskOn + 0xF0;
}

// Top-down walk in chunks aligned to multiples of size; chunk(s, n) returns a non-zero code to stop, and the
// chunk that stopped it is remembered with the command it was sent with.
template <typename Chunk>
uint8_t WalkDown(TContext& ctx, uint8_t command, int32_t first, int32_t last, int32_t size, Chunk&& chunk) {
  // For first 100, last 1100 and size 512 the chunks are 1024 to 1100, 512 to 1023 and 100 to 511,
  // so only the first and the last one sent can be short.
  int32_t cur = last;
  while (cur >= first) {
    int32_t s = (cur / size) * size;
    if (s < first) s = first;
    if (const uint8_t code = chunk(s, cur - s + 1); code != BlockOk) {
      // Written on failure alone; after a success LastFailure keeps whatever it held before.
      ctx.LastFailure = TFailurePoint{command, s, cur - s + 1};
      return code;
    }
    cur = s - 1;
  }
  return BlockOk;
}

uint8_t RangeRefused(TContext& ctx, int32_t command, int32_t first, int32_t last) {
  // A refused range can be wider than an int32_t counts (a negative first below a large last): the length is
  // counted wide and capped.
  const int64_t length = last >= first ? int64_t{last} - first + 1 : 0;
  ctx.LastFailure = TFailurePoint{
      command, first, static_cast<int32_t>(std::min<int64_t>(length, std::numeric_limits<int32_t>::max()))};
  return BlockBadRange;
}

// Negative addresses make the walk stall on chunk 0; a write range must also lie within the buffer
// the bytes are taken from.
bool RangeOk(int32_t first, int32_t last) { return first >= 0 && last >= first; }

bool WriteRangeOk(const std::vector<uint8_t>& buf, int32_t first, int32_t last) {
  return RangeOk(first, last) && static_cast<std::size_t>(last) < buf.size();
}

void ReportWriteProgress(TContext& ctx, int32_t progStart, int32_t progEnd, int32_t first, int32_t last,
                         int32_t s) {
  if (progEnd > 0) {
    // In the last chunk s equals first, so done equals total and, for a range of more than one
    // address, the bar lands on progEnd.
    SetProgress(ctx, progStart, progEnd - progStart, last - first, last - s);
  } else {
    Process(ctx);
  }
}

void ReportReadProgress(TContext& ctx, int32_t progStart, int32_t progEnd, int32_t first, int32_t last,
                        int32_t s) {
  if (progEnd > 0) SetProgress(ctx, progStart, progEnd - progStart, last - first, last - s + 1);
  Process(ctx);
}

void MarkDelivered(std::vector<bool>* delivered, int32_t p, int32_t n) {
  if (delivered == nullptr) return;
  const auto from = static_cast<std::size_t>(p);
  const auto to = std::min(delivered->size(), from + static_cast<std::size_t>(n));
  for (std::size_t i = from; i < to; ++i) (*delivered)[i] = true;
}

// The one status byte that follows an erase or a write: missing (5), failing the status mask (the caller's
// code), or outside the acknowledge range 0x10..0x1F (7).
uint8_t AwaitWriteStatus(TContext& ctx, uint8_t maskFailCode) {
  if (ReceiveBytes(ctx, 1) != 1) return BlockReplyShort;
  const uint8_t status = ctx.Link.RxBuf[0];
  // The mask is tested before the acknowledge range. With StatusMaskOn at 5, 0x23 gives the
  // caller's code, 0x25 gives BlockBadWriteStatus and 0x15 passes.
  if (!WriteStatusMaskOk(ctx, status)) return maskFailCode;
  if ((status & 0xF0) != 0x10) return BlockBadWriteStatus;
  return BlockOk;
}

}  // namespace

// Accepts each type that Mem32Of and Mem8Of accept, which is why the block functions may
// dereference the result once their table lookup has succeeded.
std::vector<uint8_t>* MemTypeBuffer(TContext& ctx, uint8_t MemType) {
  switch (MemType) {
    case 1:
      return &ctx.ImageBuf;
    case 2:
      return &ctx.Type2Buf;
    case 3:
      return &ctx.Type3Buf;
    case 4:
      return &ctx.Type4Buf;
    default:
      return nullptr;
  }
}

int32_t ReadCommandFor(uint8_t MemType, bool pages8) {
  if (pages8) {
    const Mem8* mem = Mem8Of(MemType);
    return mem != nullptr ? mem->ReadCmd : -1;
  }
  const Mem32* mem = Mem32Of(MemType);
  return mem != nullptr ? mem->ReadCmd : -1;
}

uint8_t ReadStatusMask(const TContext& ctx) { return ctx.StatusMaskOn != 0 ? 0xFF : 0xF0; }

void WaitMs(TContext& ctx, int32_t ms) {
  // The n / 10 wait of WritePages8 is 0 for pages under 10 bytes and ends here.
  if (ms <= 0) return;
  if (ctx.Ui != nullptr) {
    ctx.Ui->WaitFor(std::chrono::milliseconds(ms));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

void SetProgress(TContext& ctx, int32_t start, int32_t span, int32_t total, int32_t done) {
  int64_t position = start;
  // A range of one address has total 0; skipping the division leaves the bar at start.
  if (total != 0 && !(span == 0 && done == 0)) {
    // Counted in 64 bits because span times done can exceed an int32_t. Start 20, span 60, total
    // 1023 and done 511 give 20 + 29 = 49.
    position = int64_t{start} + int64_t{span} * int64_t{done} / int64_t{total};
  }
  position = std::clamp<int64_t>(position, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  if (ctx.Ui == nullptr) return;
  IUiHost& ui = *ctx.Ui;
  const int pos = static_cast<int>(position);
  // An unchanged position returns before ProcessMessages too. 0 is exempt, so a reset to 0
  // rewrites the panel text even when the bar is there already.
  if (pos == ui.ProgressPosition() && pos > 0) return;
  ui.SetProgressPosition(pos);
  const std::string shown = std::to_string(ui.ProgressPosition());
  ui.PanelText(CapL(ctx, 20) + u" " + std::u16string(shown.begin(), shown.end()) + u"%");
  ui.ProcessMessages();
}

void SetProgress(TContext& ctx, int32_t position) { SetProgress(ctx, position, 0, 0, 0); }

uint8_t ErasePages(TContext& ctx, uint8_t address, int32_t first, int32_t last, uint8_t MemType,
                   int32_t progStart, int32_t progEnd) {
  // Old bytes left in the receive queue would be read as the first page's status.
  ctx.Link.UsbPurgeRx();
  // Only whole 64-byte pages of type 1 can be erased: 0 to 127 passes, 0 to 100 is refused.
  if (!RangeOk(first, last) || first % 64 != 0 || last % 64 != 63 || MemType != 1) {
    return RangeRefused(ctx, 20, first, last);
  }
  return WalkDown(ctx, 20, first, last, 64, [&](int32_t s, int32_t) -> uint8_t {
    PutHeader(ctx, address, 8, 20);
    Put24(ctx, 4, s);
    if (!SendFrame(ctx, 8)) return BlockSendShort;
    // An erase reports a status failing its mask as a short reply, unlike the writes.
    if (const uint8_t code = AwaitWriteStatus(ctx, BlockReplyShort); code != BlockOk) return code;
    ReportWriteProgress(ctx, progStart, progEnd, first, last, s);
    WaitMs(ctx, 10);
    return BlockOk;
  });
}

uint8_t WriteBlocks32(TContext& ctx, uint8_t address, int32_t first, int32_t last, uint8_t MemType,
                      int32_t progStart, int32_t progEnd) {
  ctx.Link.UsbPurgeRx();
  const Mem32* mem = Mem32Of(MemType);
  if (mem == nullptr || !WriteRangeOk(*MemTypeBuffer(ctx, MemType), first, last)) {
    return RangeRefused(ctx, mem != nullptr ? mem->WriteCmd : -1, first, last);
  }
  const std::vector<uint8_t>& buf = *MemTypeBuffer(ctx, MemType);
  return WalkDown(ctx, mem->WriteCmd, first, last, 512, [&](int32_t s, int32_t n) -> uint8_t {
    // Four header bytes, four address bytes and the checksum surround the data: a full block makes
    // 521 bytes.
    const int32_t length = n + 9;
    PutHeader(ctx, address, length, mem->WriteCmd);
    // Index 16 of type 3 goes out as 0x80800010.
    Put32(ctx, 4, static_cast<uint32_t>(s) + mem->Offset);
    std::memcpy(&ctx.Link.TxBuf[8], &buf[static_cast<std::size_t>(s)], static_cast<std::size_t>(n));
    if (!SendFrame(ctx, length)) return BlockSendShort;
    if (const uint8_t code = AwaitWriteStatus(ctx, BlockBadRange); code != BlockOk) return code;
    ReportWriteProgress(ctx, progStart, progEnd, first, last, s);
    return BlockOk;
  });
}

uint8_t WritePages8(TContext& ctx, uint8_t address, int32_t first, int32_t last, uint8_t MemType,
                    int32_t progStart, int32_t progEnd) {
  ctx.Link.UsbPurgeRx();
  const Mem8* mem = Mem8Of(MemType);
  // Type 1 needs whole pages, as in ErasePages; types 2 and 3 may begin or end inside a page, and
  // WalkDown then sends a shorter one.
  if (mem == nullptr || !WriteRangeOk(*MemTypeBuffer(ctx, MemType), first, last) ||
      (MemType == 1 && (first % 64 != 0 || last % 64 != 63))) {
    return RangeRefused(ctx, mem != nullptr ? mem->WriteCmd : -1, first, last);
  }
  const std::vector<uint8_t>& buf = *MemTypeBuffer(ctx, MemType);
  return WalkDown(ctx, mem->WriteCmd, first, last, 64, [&](int32_t s, int32_t n) -> uint8_t {
    const int32_t length = n + 8;
    PutHeader(ctx, address, length, mem->WriteCmd);
    Put24(ctx, 4, s);
    std::memcpy(&ctx.Link.TxBuf[7], &buf[static_cast<std::size_t>(s)], static_cast<std::size_t>(n));
    if (!SendFrame(ctx, length)) return BlockSendShort;
    // The wait comes before the status is read: a full page waits 6 ms, or 640 ms with SlowPages.
    WaitMs(ctx, mem->SlowPages ? 10 * n : n / 10);
    if (const uint8_t code = AwaitWriteStatus(ctx, BlockBadRange); code != BlockOk) return code;
    ReportWriteProgress(ctx, progStart, progEnd, first, last, s);
    return BlockOk;
  });
}

// Blocks stored before a failure stay in the buffer and in delivered.
uint8_t ReadBlocks32(TContext& ctx, uint8_t address, int32_t first, int32_t last, uint8_t MemType,
                     int32_t progStart, int32_t progEnd, std::vector<bool>* delivered) {
  ctx.Link.UsbPurgeRx();
  const Mem32* mem = Mem32Of(MemType);
  if (mem == nullptr || !RangeOk(first, last)) return RangeRefused(ctx, mem != nullptr ? mem->ReadCmd : -1, first, last);
  std::vector<uint8_t>& buf = *MemTypeBuffer(ctx, MemType);
  const uint8_t code = WalkDown(ctx, mem->ReadCmd, first, last, 512, [&](int32_t s, int32_t n) -> uint8_t {
    PutHeader(ctx, address, 11, mem->ReadCmd);
    Put32(ctx, 4, static_cast<uint32_t>(s) + mem->Offset);
    ctx.Link.TxBuf[8] = static_cast<uint8_t>((n >> 8) & 0xFF);
    ctx.Link.TxBuf[9] = static_cast<uint8_t>(n & 0xFF);
    if (!SendFrame(ctx, 11)) return BlockSendShort;
    if (ReceiveBytes(ctx, n + 9) != n + 9) return BlockReplyShort;
    const auto& rx = ctx.Link.RxBuf;
    // BlockBadRange thus stands for a refused range as well as for a reply whose status fails the
    // mask.
    if (!ReadStatusOk(ctx, rx[0])) return BlockBadRange;
    if (rx[3] != mem->ReadCmd) return BlockWrongEcho;
    uint32_t wire = 0;
    std::memcpy(&wire, &rx[4], sizeof wire);
    // The mask strips Offset: 0x80000200 becomes 0x200 and 0x80800010 becomes 0x10.
    const auto p = static_cast<int32_t>(SwapLong32(wire) & 0x7FFFFu);
    // Guards the copy below: for type 3, p 256 with n 512 would reach index 767, above 511.
    if (p + n - 1 > mem->HighestReadable) return BlockOutsideBuffer;
    std::memcpy(&buf[static_cast<std::size_t>(p)], &rx[8], static_cast<std::size_t>(n));
    MarkDelivered(delivered, p, n);
    ReportReadProgress(ctx, progStart, progEnd, first, last, s);
    return BlockOk;
  });
  if (code != BlockOk) return code;
  SetProgress(ctx, progStart, progEnd - progStart, last - first, last - first + 1);
  return BlockOk;
}

uint8_t ReadPages8(TContext& ctx, uint8_t address, int32_t first, int32_t last, uint8_t MemType,
                   int32_t progStart, int32_t progEnd, std::vector<bool>* delivered) {
  ctx.Link.UsbPurgeRx();
  const Mem8* mem = Mem8Of(MemType);
  if (mem == nullptr || !RangeOk(first, last)) return RangeRefused(ctx, mem != nullptr ? mem->ReadCmd : -1, first, last);
  std::vector<uint8_t>& buf = *MemTypeBuffer(ctx, MemType);
  const auto highest = static_cast<int32_t>(buf.size()) - 1;
  const uint8_t code = WalkDown(ctx, mem->ReadCmd, first, last, 64, [&](int32_t s, int32_t n) -> uint8_t {
    PutHeader(ctx, address, 9, mem->ReadCmd);
    Put24(ctx, 4, s);
    ctx.Link.TxBuf[7] = static_cast<uint8_t>(n);
    if (!SendFrame(ctx, 9)) return BlockSendShort;
    // Seven bytes precede the data, one less than in ReadBlocks32, and one follows: 72 bytes for a
    // full page.
    if (ReceiveBytes(ctx, n + 8) != n + 8) return BlockReplyShort;
    const auto& rx = ctx.Link.RxBuf;
    if (!ReadStatusOk(ctx, rx[0])) return BlockBadRange;
    if (rx[3] != mem->ReadCmd) return BlockWrongEcho;
    const int32_t p = rx[5] << 8 | rx[6];
    // The limit comes from the buffer's size, not from the table: type 2 with its 0x10000 bytes
    // allows indexes up to 0xFFFF.
    if (p + n - 1 > highest) return BlockOutsideBuffer;
    std::memcpy(&buf[static_cast<std::size_t>(p)], &rx[7], static_cast<std::size_t>(n));
    MarkDelivered(delivered, p, n);
    ReportReadProgress(ctx, progStart, progEnd, first, last, s);
    return BlockOk;
  });
  if (code != BlockOk) return code;
  // Guarded so that the bar stays where it is when progEnd switches reporting off.
  if (progEnd > 0) SetProgress(ctx, progStart, progEnd - progStart, last - first, last - first + 1);
  return BlockOk;
}

}  // namespace quentaris
