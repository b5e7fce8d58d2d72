// Placeholder image generation and the build-time record validator.
#include "HexTools.h"

#include <array>
#include <vector>

namespace quentaris::hextools {

namespace {

// Builds Intel HEX text from pseudo-random bytes and checks such text record by record. Each image
// has one Noise, from which DataRecord draws the bytes in file order; HexRecord adds the header
// and checksum, and AppendLine the line end. An additional draw therefore changes every byte after
// it. ValidateHexText decodes the text on its own and stops at the first fault.
constexpr std::string_view Digits = "0123456789ABCDEF";

void PutByte(std::string& out, uint8_t b) {
  out.push_back(Digits[b >> 4]);
  out.push_back(Digits[b & 0x0F]);
}

// xorshift32: the same start value always gives the same image, so builds are reproducible.
class Noise {
 public:
  // A zero state would stay zero through all shifts and XORs, so a salt of 0 is replaced.
  explicit Noise(uint32_t salt) : m_State(salt == 0 ? 0x9E3779B9u : salt) {}
  uint8_t Next() {
    m_State ^= m_State << 13;
    m_State ^= m_State >> 17;
    m_State ^= m_State << 5;
    return static_cast<uint8_t>(m_State >> 24);
  }

 private:
  uint32_t m_State;
};

void AppendLine(std::string& out, const std::string& record) {
  out += record;
  out += "\r\n";
}

// The width must lie in 0..255, the size of the buffer and the most a record's length byte can
// hold.
std::string DataRecord(Noise& noise, uint16_t offset, int width) {
  std::array<uint8_t, 255> data{};
  for (int i = 0; i < width; ++i) data[static_cast<std::size_t>(i)] = noise.Next();
  return HexRecord(0x00, offset, std::span<const uint8_t>(data.data(), static_cast<std::size_t>(width)));
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// The length goes into one byte, so data may hold at most 255 bytes.
std::string HexRecord(uint8_t type, uint16_t offset, std::span<const uint8_t> data) {
  std::string out;
  // The 11 fixed characters are the colon, eight header digits and two checksum digits.
  out.reserve(11 + 2 * data.size());
  out.push_back(':');
  const auto count = static_cast<uint8_t>(data.size());
  const auto hi = static_cast<uint8_t>(offset >> 8);
  const auto lo = static_cast<uint8_t>(offset & 0xFF);
  unsigned sum = count + hi + lo + type;
  PutByte(out, count);
  PutByte(out, hi);
  PutByte(out, lo);
  PutByte(out, type);
  for (uint8_t b : data) {
    PutByte(out, b);
    sum += b;
  }
  // The checksum brings the sum of all bytes to 0 modulo 256: an end record sums to 0x01 and gets
  // 0xFF. The outer mask turns 0x100 into 0 when the sum's low byte is already 0.
  PutByte(out, static_cast<uint8_t>((0x100 - (sum & 0xFF)) & 0xFF));
  return out;
}

// Four blocks of 4096 * 16 = 65536 bytes, each behind its own upper-address record, because an
// offset has only 16 bits.
std::string MakeMainImageHex() {
  Noise noise(0x51A7F032u);
  std::string out;
  // An address record takes 11 + 4 digits + CRLF = 17 characters, a 16-byte data record 11 + 32 +
  // 2 = 45.
  out.reserve(4 * (17 + 4096 * 45) + 16);
  for (uint16_t upper = 0x8000; upper <= 0x8003; ++upper) {
    const std::array<uint8_t, 2> value{static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper & 0xFF)};
    AppendLine(out, HexRecord(0x04, 0, value));
    for (int r = 0; r < 4096; ++r) AppendLine(out, DataRecord(noise, static_cast<uint16_t>(r * 16), 16));
  }
  AppendLine(out, ":00000001FF");
  return out;
}

// The first record holds 10 bytes, so all later ones start off the 16-byte grid. The last begins
// at 10 + 4089 * 16 = 65434 and ends at 65449, so no upper-address record is needed.
std::string MakeAuxImageHex() {
  Noise noise(0x0008A11Cu);
  std::string out;
  out.reserve(4091 * 45 + 16);
  AppendLine(out, DataRecord(noise, 0, 10));
  for (int r = 0; r < 4090; ++r) AppendLine(out, DataRecord(noise, static_cast<uint16_t>(10 + r * 16), 16));
  AppendLine(out, ":00000001FF");
  return out;
}

// No upper-address record is written, so records * width must stay within 65536 or the offsets
// wrap to 0.
std::string MakePlainImageHex(uint32_t salt, int records, int width) {
  Noise noise(salt);
  std::string out;
  for (int r = 0; r < records; ++r)
    AppendLine(out, DataRecord(noise, static_cast<uint16_t>(r * width), width));
  AppendLine(out, ":00000001FF");
  return out;
}

// The error text is set only on failure; on success it keeps what the caller had in it.
bool ValidateHexText(std::string_view text, uint32_t addrLimit, std::string& error) {
  uint32_t base = 0;
  bool endSeen = false;
  std::size_t lineNo = 0;
  std::size_t pos = 0;
  std::vector<uint8_t> bytes;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;

    auto fail = [&](const std::string& why) {
      error = "line " + std::to_string(lineNo) + ": " + why;
      return false;
    };
    if (endSeen) return fail("record after the end record");
    if (line.front() != ':') return fail("does not start with ':'");
    const std::string_view digits = line.substr(1);
    // Ten digits are the five bytes of an empty record: length, two offset bytes, type and
    // checksum.
    if (digits.size() < 10 || digits.size() % 2 != 0) return fail("wrong number of hex digits");
    bytes.clear();
    for (std::size_t i = 0; i < digits.size(); i += 2) {
      const int h = DigitValue(digits[i]);
      const int l = DigitValue(digits[i + 1]);
      if (h < 0 || l < 0) return fail("not a hex digit");
      bytes.push_back(static_cast<uint8_t>(h * 16 + l));
    }
    const std::size_t count = bytes[0];
    if (bytes.size() != count + 5) return fail("length field does not match the data");
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    if ((sum & 0xFF) != 0) return fail("checksum is wrong");
    const uint32_t offset = static_cast<uint32_t>(bytes[1]) << 8 | bytes[2];
    const uint8_t type = bytes[3];
    switch (type) {
      case 0x00:
        // The limit is the last address allowed. The test for count keeps an empty record at
        // address 0 from wrapping below zero.
        if (count > 0 && base + offset + count - 1 > addrLimit) return fail("data above the address limit");
        break;
      case 0x01:
        if (count != 0 || offset != 0) return fail("malformed end record");
        endSeen = true;
        break;
      case 0x02:
        if (count != 2) return fail("malformed extended segment address record");
        break;
      case 0x03:
      case 0x05:
        if (count != 4) return fail("malformed start address record");
        break;
      case 0x04:
        if (count != 2 || offset != 0) return fail("malformed extended linear address record");
        // Only the low 19 address bits are kept: 0x8003 gives 0x80030000, masked to 0x30000, so
        // the main image ends at 0x3FFFF.
        base = ((static_cast<uint32_t>(bytes[4]) << 8 | bytes[5]) * 65536u) & 0x7FFFFu;
        break;
      default:
        return fail("unknown record type");
    }
  }
  // Catches a file cut off at a line boundary, whose remaining records all pass.
  if (!endSeen) {
    error = "no end record";
    return false;
  }
  return true;
}

}  // namespace quentaris::hextools
