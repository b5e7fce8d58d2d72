// Programming sequences of the main and auxiliary controllers and the read-back verification.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "DevContext.h"

namespace quentaris {

// Result codes of the sequences beyond the block operations' 4..9.
enum : uint8_t {
  ProgOk = 0,
  ProgNoDevice = 1,
  ProgOpenFailed = 2,
  ProgRestartFailed = 3,
  ProgReadBackFailed = 10,
  ProgVerifyMismatch = 11,
  ProgBadAuxRange = 12,
  ProgOpenCmdFailed = 13,
  ProgAuxCmdFailed = 14,
};

// The device-type rows the update selects before it loads and programs each image.
inline constexpr int32_t MainImageRow = 18;
inline constexpr int32_t AuxImageRow = 9;

// An address range, both ends included.
struct TProgRange {
  int32_t First = 0;
  int32_t Last = -1;
  bool operator==(const TProgRange&) const = default;
};
// What each sequence programs for a device type: the main controller ACA..ACAE; the auxiliary one ACA..ACAE
// when ACB is 0, else 0..ACB-1 for the three known sizes, and nothing (result 12) for any other ACB.
TProgRange MainProgramRange(const tSensorType& type);
std::optional<TProgRange> AuxProgramRange(const tSensorType& type);

// Programs and verifies ImageBuf over CurSensorType.ACA..ACAE into the main controller of the device at
// driver index selectedIdx (-1: none selected). Opens the link itself and closes it on every way out.
uint8_t ProgramMainController(TContext& ctx, int32_t selectedIdx, int32_t progStart, int32_t progEnd);

// Erases, programs and verifies the auxiliary controller on the link that is already open.
// inAuxBootloader: the device was found in its auxiliary bootloader (a cut update, no power cycle since); its
// silence to the entry commands is then no failure while that bootloader answers a read.
uint8_t ProgramAuxController(TContext& ctx, int32_t progStart, int32_t progEnd, bool inAuxBootloader = false);

// Reads [first, last] back and compares it with the memory type's buffer, which holds the same image
// afterwards in every case. 0, 10 (read-back failed) or 11 (a byte differs or was never delivered).
uint8_t VerifyRange(TContext& ctx, uint8_t address, int32_t first, int32_t last, uint8_t MemType,
                    int32_t progStart, int32_t progEnd);

// The read-back family chosen by ctx.ReadBackKind (0: 32-bit blocks, 1: 8-bit pages; else 0xFF).
uint8_t ReadBack(TContext& ctx, uint8_t address, int32_t first, int32_t last, uint8_t MemType,
                 int32_t progStart, int32_t progEnd, std::vector<bool>* delivered = nullptr);

// Reads [first, last] of a memory type back with the family ctx.ReadBackKind into bytes (bytes[0] is first)
// and leaves the memory type's buffer as it was. 0, or 10 with ctx.LastFailure naming the command and
// address when a read failed or a byte was left that no reply delivered (bytes is then empty).
uint8_t ReadRange(TContext& ctx, uint8_t address, int32_t first, int32_t last, uint8_t MemType,
                  int32_t progStart, int32_t progEnd, std::vector<uint8_t>& bytes);

// The steps around the block transfers, on the open link, as both programming sequences take them.
// Command 34 and the wait while the main controller's bootloader starts.
void EnterMainBootloader(TContext& ctx);
// Commands 34, 34 and 41: the auxiliary controller's bootloader. ProgOk, ProgOpenCmdFailed or ProgAuxCmdFailed.
uint8_t EnterAuxBootloader(TContext& ctx);
// Command 22: the controller leaves its bootloader and the device restarts.
bool RestartController(TContext& ctx);

// Which firmware answers on the open link, for a device that did not answer identification: the main
// controller's bootloader, the auxiliary controller's, or neither.
enum class TBootloader : uint8_t { None, Main, Aux };
// Asks with reads only: a 32-bit block read of the first bytes of the main range, then an 8-bit page read
// of the auxiliary flash's first bytes. A read changes no memory in either bootloader, and the firmware
// ignores both. Buffers, ReadBackKind and LastFailure are left as they were.
TBootloader ProbeBootloader(TContext& ctx);

}  // namespace quentaris
