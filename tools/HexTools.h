// Host-side Intel HEX helpers: the placeholder firmware generator and the strict record validator.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quentaris::hextools {

// One record line ":LLAAAATT<data>CC" with upper-case digits and its correct checksum, without line end.
std::string HexRecord(uint8_t type, uint16_t offset, std::span<const uint8_t> data);

// Deterministic stand-ins for the maker's images, CR LF between lines.
// Main controller: linear address records 0x8000..0x8003, each with 4096 data records of 16 bytes.
std::string MakeMainImageHex();
// Auxiliary controller: no linear address records, 4091 data records (10 bytes, then 16 each) over
// 0x0000..0xFFA9.
std::string MakeAuxImageHex();
// A plain image with no linear address records: `records` data records of `width` bytes from address 0.
std::string MakePlainImageHex(uint32_t salt, int records, int width);

// Strict check of an image before it is embedded. Every non-blank line must be a well-formed record
// (colon, hex digits, length field matching the data, correct checksum, known type with its proper
// length), the end record must be present and last, and no data byte may land above addrLimit
// (linear base taken as the loader takes it: value * 65536 AND 0x7FFFF). On failure `error` says
// which line and why.
bool ValidateHexText(std::string_view text, uint32_t addrLimit, std::string& error);

}  // namespace quentaris::hextools
