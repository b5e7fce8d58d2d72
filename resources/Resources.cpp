// Lookup of the embedded resources and their build-time digests, and the reading of the build strings.
#include "Resources.h"

#include <array>

#include "CarriedDigests.h"

// Placed by the generated assembly file that includes the validated images byte for byte.
extern "C" {
// Only the addresses of these symbols matter: each begin/end pair brackets one image, with end one
// past its last byte.
extern const uint8_t quentaris_res_fw32_begin[];
extern const uint8_t quentaris_res_fw32_end[];
extern const uint8_t quentaris_res_fw8_begin[];
extern const uint8_t quentaris_res_fw8_end[];
}

namespace quentaris {

namespace {

// String-table block 1 in the standard layout: 16 entries, each a count then that many UTF-16 units.
constexpr auto MakeBuildStringsBlock() {
  constexpr std::u16string_view entries[] = {u"M", u"V2.81"};
  // Sized in bytes for 16 counts plus the 1 and 5 text units, 44 in all. A longer text in entries
  // needs a larger sum here, or the compile-time write runs past the array and the build stops.
  std::array<uint8_t, std::size_t{2} * (16 + 1 + 5)> block{};
  std::size_t at = 0;
  auto put = [&](char16_t unit) {
    block[at++] = static_cast<uint8_t>(unit & 0xFF);
    block[at++] = static_cast<uint8_t>(unit >> 8);
  };
  for (std::size_t id = 0; id < 16; ++id) {
    // Ids past the given texts still get a zero count, which keeps the block at 16 entries.
    const std::u16string_view text = id < std::size(entries) ? entries[id] : std::u16string_view{};
    put(static_cast<char16_t>(text.size()));
    for (char16_t c : text) put(c);
  }
  return block;
}

// Static storage keeps the spans handed out over this block valid for the whole run.
constexpr auto BuildStringsBlock = MakeBuildStringsBlock();

std::span<const uint8_t> Between(const uint8_t* begin, const uint8_t* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

std::optional<std::span<const uint8_t>> FindEmbeddedResource(std::string_view name, std::string_view type) {
  if (type == ResTypeHex) {
    if (name == ResNameMainImage) return Between(quentaris_res_fw32_begin, quentaris_res_fw32_end);
    if (name == ResNameAuxImage) return Between(quentaris_res_fw8_begin, quentaris_res_fw8_end);
  } else if (type == ResTypeStringTable && name == ResNameBuildStrings) {
    return std::span<const uint8_t>(BuildStringsBlock);
  }
  return std::nullopt;
}

std::optional<TCarriedDigest> CarriedImageDigest(std::string_view name) {
  if (name == ResNameMainImage) return TCarriedDigest{carried::MainFirst, carried::MainLast, carried::MainSha256};
  if (name == ResNameAuxImage) return TCarriedDigest{carried::AuxFirst, carried::AuxLast, carried::AuxSha256};
  return std::nullopt;
}

bool ParseStringTableBlock(std::span<const uint8_t> block, std::vector<std::u16string>& list) {
  // An odd last byte is ignored.
  const std::size_t units = block.size() / 2;
  auto unit = [&](std::size_t i) {
    return static_cast<char16_t>(block[2 * i] | static_cast<unsigned>(block[2 * i + 1]) << 8);
  };
  std::size_t i = 0;
  while (i < units) {
    const std::size_t n = unit(i);
    // Since i is below units, the subtraction can't wrap. Texts appended before a bad count stay
    // in list.
    if (n > units - i - 1) return false;
    if (n > 0) {
      std::u16string text(n, u'\0');
      for (std::size_t k = 0; k < n; ++k) text[k] = unit(i + 1 + k);
      list.push_back(std::move(text));
    }
    // Steps over the count and its text: here i goes 0, 2, 8, then by ones through the 14 empty
    // entries to 22.
    i += n + 1;
  }
  return true;
}

// Appends without clearing, so entry numbers match list positions only if list starts empty.
bool ReadBuildStrings(std::vector<std::u16string>& list) {
  return ParseStringTableBlock(BuildStringsBlock, list);
}

}  // namespace quentaris
