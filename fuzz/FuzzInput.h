// Reads a fuzzer's input front to back: small fields first, then whatever the harness takes as payload.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quentaris::fuzz {

// Past the end every field reads as zero and every slice as empty, so any input is a valid one.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, std::size_t size) : m_Data(data), m_Left(size) {}

  [[nodiscard]] std::size_t Left() const { return m_Left; }

  uint8_t Byte() {
    if (m_Left == 0) return 0;
    --m_Left;
    return *m_Data++;
  }
  uint16_t U16() {
    const uint16_t hi = Byte();
    return static_cast<uint16_t>(hi << 8 | Byte());
  }
  uint32_t U32() {
    const uint32_t hi = U16();
    return hi << 16 | U16();
  }

  // Up to n bytes (fewer at the end of the input).
  std::string_view Take(std::size_t n) {
    n = std::min(n, m_Left);
    const std::string_view out(reinterpret_cast<const char*>(m_Data), n);
    m_Data += n;
    m_Left -= n;
    return out;
  }
  // A field whose length comes first, as one byte.
  std::string_view Field() { return Take(Byte()); }
  std::string_view Rest() { return Take(m_Left); }

 private:
  const uint8_t* m_Data;
  std::size_t m_Left;
};

// A property the harness checks beyond the sanitizers: a failure aborts, which libFuzzer records as a crash
// and the replay test reports as a failed run.
inline void Expect(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "fuzz property failed: %s\n", what);
    std::abort();
  }
}

}  // namespace quentaris::fuzz
