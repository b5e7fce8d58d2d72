// Fuzz harness for the version texts: comparison, normal and display forms, the firmware status slot, and
// the UTF-8/UTF-16 conversions they travel through, on arbitrary UTF-16 (lone surrogates included).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "DevUtils.h"
#include "FuzzInput.h"

namespace {

using namespace quentaris;
using fuzz::Expect;

std::u16string Utf16(std::string_view bytes) {
  std::u16string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(
        static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
  }
  return out;
}

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The text with every surrogate that is not part of a pair replaced by U+FFFD: what survives a trip
// through UTF-8.
std::u16string WellFormed(std::u16string_view s) {
  std::u16string out(s);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (IsHigh(out[i]) && i + 1 < out.size() && IsLow(out[i + 1])) {
      ++i;
    } else if (IsHigh(out[i]) || IsLow(out[i])) {
      out[i] = 0xFFFD;
    }
  }
  return out;
}

int32_t SlotOf(int32_t comparison) { return comparison == 0 ? 23 : comparison > 0 ? 24 : 25; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  // The first byte says where the first text ends; the second text takes the rest.
  const std::u16string a = Utf16(in.Take(2 * std::size_t{in.Byte()}));
  const std::string_view restBytes = in.Rest();
  const std::u16string b = Utf16(restBytes);

  const int32_t ab = CompareVersions(a, b);
  Expect(ab >= -1 && ab <= 1, "a comparison gives -1, 0 or 1");
  Expect(CompareVersions(b, a) == -ab, "swapping the texts swaps the result");
  Expect(CompareVersions(a, a) == 0, "a text equals itself");

  const std::u16string normal = NormalizeVersion(a);
  Expect(NormalizeVersion(normal) == normal, "the normal form is stable");
  Expect(CompareVersions(normal, a) == 0, "normalising keeps the version's value");
  (void)DisplayVersion(a);
  (void)DisplayVersion(normal);

  // The device's software text is 8-bit: what the window compares is the text after a trip through UTF-8.
  const std::string sw = Narrow(a);
  const std::u16string back = Widen(sw);
  Expect(back == WellFormed(a), "UTF-16 survives UTF-8 but for lone surrogates");
  Expect(FirmwareStatusSlotFor(sw, b) == SlotOf(CompareVersions(back, b)),
         "status slot follows the comparison");

  // Arbitrary bytes read as UTF-8 give well-formed UTF-16 that makes the round trip unchanged.
  const std::u16string wide = Widen(restBytes);
  Expect(wide == WellFormed(wide), "decoding never yields a lone surrogate");
  Expect(Widen(Narrow(wide)) == wide, "decoded text survives encoding");
  return 0;
}
