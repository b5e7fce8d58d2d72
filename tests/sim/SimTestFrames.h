// Frame building for the simulator tests, written independently of the device's own checksum code.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace quentaris::sim::test {

// Folds every byte but the last, which is the checksum's own slot, into one 8-bit value; f must
// not be empty. For F1 00 05 14 00, h goes F1, 36, 66, E4, and the low six bits give 24.
inline uint8_t TestChecksum(const std::vector<uint8_t>& f) {
  unsigned h = f[0];
  for (std::size_t i = 1; i + 1 < f.size(); ++i) {
    h ^= f[i];
    h = (h & 0x80u) ? ((h << 1) & 0xFFu) ^ 0xD4u : (h << 1) & 0xFFu;
  }
  return static_cast<uint8_t>(h & 0x3Fu);
}

// Address 1, length, command, payload, checksum.
inline std::vector<uint8_t> Frame(uint8_t cmd, const std::vector<uint8_t>& payload = {}) {
  std::vector<uint8_t> f{0xF1, 0, 0, cmd};
  f.insert(f.end(), payload.begin(), payload.end());
  // Reserves the checksum slot first, so the length counts the whole frame: 5 with no payload.
  f.push_back(0);
  f[1] = static_cast<uint8_t>(f.size() >> 8);
  f[2] = static_cast<uint8_t>(f.size());
  // Comes after the length bytes are set, because the checksum covers them.
  f.back() = TestChecksum(f);
  return f;
}

// Appends the low bytes of value, highest first; higher bits are dropped, so 0x01020304 in 3 bytes
// gives 02 03 04.
inline void PushBe(std::vector<uint8_t>& v, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    v.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

// Main bootloader frames: 32-bit address.
inline std::vector<uint8_t> MainWrite(uint8_t cmd, uint32_t addr, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> p;
  PushBe(p, addr, 4);
  p.insert(p.end(), data.begin(), data.end());
  return Frame(cmd, p);
}

inline std::vector<uint8_t> MainRead(uint8_t cmd, uint32_t addr, uint16_t n) {
  std::vector<uint8_t> p;
  PushBe(p, addr, 4);
  PushBe(p, n, 2);
  return Frame(cmd, p);
}

// Auxiliary bootloader frames: 24-bit address.
inline std::vector<uint8_t> AuxErase(uint32_t addr) {
  std::vector<uint8_t> p;
  PushBe(p, addr, 3);
  return Frame(20, p);
}

inline std::vector<uint8_t> AuxWrite(uint8_t cmd, uint32_t addr, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> p;
  PushBe(p, addr, 3);
  p.insert(p.end(), data.begin(), data.end());
  return Frame(cmd, p);
}

// The count is a single byte here, so one request asks for at most 255, against MainRead's 16-bit
// count.
inline std::vector<uint8_t> AuxRead(uint8_t cmd, uint32_t addr, uint8_t n) {
  std::vector<uint8_t> p;
  PushBe(p, addr, 3);
  p.push_back(n);
  return Frame(cmd, p);
}

}  // namespace quentaris::sim::test
