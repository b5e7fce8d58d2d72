// Bootloader block commands (erase, write, read back) with the waits and progress reports they share.
#pragma once

#include <cstdint>
#include <vector>

#include "DevContext.h"

namespace quentaris {

// Result codes of the block operations.
enum : uint8_t {
  BlockOk = 0,
  BlockSendShort = 4,
  BlockReplyShort = 5,
  BlockBadRange = 6,
  BlockBadWriteStatus = 7,
  BlockWrongEcho = 8,
  BlockOutsideBuffer = 9,
};

// All operations walk [first, last] from the top down, one frame per chunk, and stop at the first failure.
// progEnd <= 0 switches progress reporting off.
uint8_t ErasePages(TContext& ctx, uint8_t address, int32_t first, int32_t last, uint8_t MemType,
                   int32_t progStart, int32_t progEnd);
uint8_t WriteBlocks32(TContext& ctx, uint8_t address, int32_t first, int32_t last, uint8_t MemType,
                      int32_t progStart, int32_t progEnd);
uint8_t WritePages8(TContext& ctx, uint8_t address, int32_t first, int32_t last, uint8_t MemType,
                    int32_t progStart, int32_t progEnd);
// The reads store each reply where the reply's address says. When delivered is given (sized like the
// memory type's buffer), every buffer index a reply filled is marked true.
uint8_t ReadBlocks32(TContext& ctx, uint8_t address, int32_t first, int32_t last, uint8_t MemType,
                     int32_t progStart, int32_t progEnd, std::vector<bool>* delivered = nullptr);
uint8_t ReadPages8(TContext& ctx, uint8_t address, int32_t first, int32_t last, uint8_t MemType,
                   int32_t progStart, int32_t progEnd, std::vector<bool>* delivered = nullptr);

// The command a read of this memory type sends, in 8-bit pages or in 32-bit blocks; -1 for none.
int32_t ReadCommandFor(uint8_t MemType, bool pages8);

// Mask for the status byte of a read reply: 0xFF when StatusMaskOn is set, else 0xF0.
uint8_t ReadStatusMask(const TContext& ctx);

// Keeps the window alive for ms milliseconds (monotonic clock); nothing for ms <= 0.
void WaitMs(TContext& ctx, int32_t ms);

// Progress bar to start + span * done / total and the status text with it, unless the bar is already
// there (and above 0).
void SetProgress(TContext& ctx, int32_t start, int32_t span, int32_t total, int32_t done);
void SetProgress(TContext& ctx, int32_t position);

// The buffer of a memory type (1 ImageBuf, 2 Type2Buf, 3 Type3Buf, 4 Type4Buf); null for any other.
std::vector<uint8_t>* MemTypeBuffer(TContext& ctx, uint8_t MemType);

}  // namespace quentaris
