// The program's own embedded resources: the build-strings block and the two firmware images.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quentaris {

// Names and types under which the resources are found.
inline constexpr std::string_view ResTypeHex = "HEX";
inline constexpr std::string_view ResTypeStringTable = "STRING";
inline constexpr std::string_view ResNameMainImage = "FW_32";
inline constexpr std::string_view ResNameAuxImage = "FW_8";
inline constexpr std::string_view ResNameBuildStrings = "1";  // string-table block 1

// Bytes of an embedded resource; empty when no resource has that name and type. Fits TContext::FindResource.
std::optional<std::span<const uint8_t>> FindEmbeddedResource(std::string_view name, std::string_view type);

// What the build took from an image for the controller it programs: the range that controller's sequence
// writes (for the device-type row the update selects) and the SHA-256 (lower-case hex) of those bytes as
// the updater's HEX reader loads them.
struct TCarriedDigest {
  int32_t First = 0;
  int32_t Last = -1;
  std::string_view Sha256;
};
// For "FW_32" and "FW_8"; empty for any other name.
std::optional<TCarriedDigest> CarriedImageDigest(std::string_view name);

// Appends every non-empty entry of a string-table block (16-bit count, then that many UTF-16 units,
// little-endian) to list, in order. A count running past the block's end stops the walk; the result
// is false then, true for a complete block.
bool ParseStringTableBlock(std::span<const uint8_t> block, std::vector<std::u16string>& list);

// The build strings: entry 0 the variant letter ("M"), entry 1 the carried firmware version ("V2.81").
bool ReadBuildStrings(std::vector<std::u16string>& list);

}  // namespace quentaris
