// Byte-order and bit helpers for big-endian frame fields.
#pragma once

#include <cstdint>

namespace quentaris {

uint16_t SwapWord16(uint16_t v);
uint32_t SwapLong32(uint32_t v);
// Whether bit number (bit mod 32) of value is set.
bool BitIsSet(int32_t bit, uint32_t value);

}  // namespace quentaris
