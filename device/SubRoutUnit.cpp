// Byte-order and bit helpers for big-endian frame fields.
#include "SubRoutUnit.h"

namespace quentaris {

uint16_t SwapWord16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

uint32_t SwapLong32(uint32_t v) {
  return ((v & 0x000000FFu) << 24) | ((v & 0x0000FF00u) << 8) | ((v & 0x00FF0000u) >> 8) |
         ((v & 0xFF000000u) >> 24);
}

bool BitIsSet(int32_t bit, uint32_t value) {
  // The bit number wraps like a shift count of the 32-bit register, also for negative numbers.
  const auto n = static_cast<uint32_t>(bit) & 31u;
  return ((value >> n) & 1u) != 0;
}

}  // namespace quentaris
