// Embedded resources: build strings, the shape of both images, and the image validator.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "HexTools.h"
#include "Resources.h"

namespace quentaris {
namespace {

// A view, not a copy: it is valid only as long as the bytes behind it.
std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Splits at CR LF only, so a bare LF stays inside its line. A final CR LF adds no empty line,
// which lets the tests count records exactly. The results point into text.
std::vector<std::string_view> CrLfLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t eol = text.find("\r\n", pos);
    if (eol == std::string_view::npos) {
      lines.push_back(text.substr(pos));  // a line without CR LF: the check below catches it
      break;
    }
    lines.push_back(text.substr(pos, eol - pos));
    pos = eol + 2;
  }
  return lines;
}

// std::stoul needs a std::string, hence the copy. It throws when the text does not begin with a
// number, which GoogleTest reports as a failure.
unsigned Hex(std::string_view s) { return static_cast<unsigned>(std::stoul(std::string(s), nullptr, 16)); }

TEST(BuildStrings, VariantLetterThenVersion) {
  // The entry already present shows that the strings are appended and the list is not cleared.
  std::vector<std::u16string> list{u"kept"};
  EXPECT_TRUE(ReadBuildStrings(list));
  EXPECT_EQ(list, (std::vector<std::u16string>{u"kept", u"M", u"V2.81"}));
}

TEST(BuildStrings, BlockHasTheStringTableLayout) {
  const auto block = FindEmbeddedResource(ResNameBuildStrings, ResTypeStringTable);
  ASSERT_TRUE(block);
  // 16 counts, 1 + 5 text units, 16 bits each.
  ASSERT_EQ(block->size(), 44u);
  // Eight units: count 1 and its letter, then count 5 and the five characters of the version. The
  // 28 bytes after them are the zero counts of the other 14 entries.
  const std::vector<uint8_t> head(block->begin(), block->begin() + 16);
  EXPECT_EQ(head, (std::vector<uint8_t>{1, 0, 'M', 0, 5, 0, 'V', 0, '2', 0, '.', 0, '8', 0, '1', 0}));
  for (std::size_t i = 16; i < block->size(); ++i) EXPECT_EQ((*block)[i], 0) << i;
}

TEST(BuildStrings, ParserSkipsEmptyEntriesAndStopsOnATruncatedBlock) {
  struct Case {
    std::vector<uint8_t> Block;
    bool Result;
    std::vector<std::u16string> List;
  };
  const Case cases[] = {
      {{0, 0, 2, 0, 'a', 0, 'b', 0, 0, 0, 1, 0, 'c', 0}, true, {u"ab", u"c"}},
      {{0, 0, 0, 0}, true, {}},
      {{3, 0, 'a', 0}, false, {}},
      {{1, 0, 'x', 0, 9, 0}, false, {u"x"}},
  };
  // A truncated block returns false but keeps what was read before the break: in the last case "x"
  // is complete, then a count of 9 has no text behind it.
  for (const Case& c : cases) {
    std::vector<std::u16string> list;
    EXPECT_EQ(ParseStringTableBlock(c.Block, list), c.Result);
    EXPECT_EQ(list, c.List);
  }
}

TEST(EmbeddedImages, LookupNeedsNameAndType) {
  EXPECT_TRUE(FindEmbeddedResource("FW_32", "HEX"));
  EXPECT_TRUE(FindEmbeddedResource("FW_8", "HEX"));
  EXPECT_FALSE(FindEmbeddedResource("FW_16", "HEX"));
  EXPECT_FALSE(FindEmbeddedResource("FW_32", "BIN"));
  EXPECT_FALSE(FindEmbeddedResource("1", "HEX"));
}

TEST(EmbeddedImages, MainImageShape) {
  const auto res = FindEmbeddedResource(ResNameMainImage, ResTypeHex);
  ASSERT_TRUE(res);
  const auto lines = CrLfLines(AsText(*res));
  // Four segments, each with one address record and 4096 data records, plus the end record: 16389
  // lines. At 16 bytes a record that makes 262144 bytes, so the last offset is 0x3FFFF.
  ASSERT_EQ(lines.size(), 4u * 4097u + 1u);
  std::size_t at = 0;
  for (unsigned upper = 0x8000; upper <= 0x8003; ++upper) {
    const std::string_view ela = lines[at++];
    ASSERT_EQ(ela.substr(0, 9), ":02000004");
    EXPECT_EQ(Hex(ela.substr(9, 4)), upper);
    for (unsigned r = 0; r < 4096; ++r) {
      const std::string_view rec = lines[at++];
      // A colon, 2 digits of length, 4 of address, 2 of type, 32 of data and 2 of checksum.
      ASSERT_EQ(rec.size(), 43u) << at;
      ASSERT_EQ(rec.substr(0, 3), ":10");
      ASSERT_EQ(Hex(rec.substr(3, 4)), r * 16) << at;
      ASSERT_EQ(rec.substr(7, 2), "00");
    }
  }
  EXPECT_EQ(lines[at], ":00000001FF");
  std::string error;
  // The records lie at 0x80000000 and above yet pass, so the limit applies to the offset within
  // the image and not to the full linear address.
  EXPECT_TRUE(hextools::ValidateHexText(AsText(*res), 0x3FFFF, error)) << error;
}

TEST(EmbeddedImages, AuxImageShape) {
  const auto res = FindEmbeddedResource(ResNameAuxImage, ResTypeHex);
  ASSERT_TRUE(res);
  const auto lines = CrLfLines(AsText(*res));
  ASSERT_EQ(lines.size(), 4092u);
  unsigned next = 0;
  std::set<unsigned> values;
  for (std::size_t i = 0; i < 4091; ++i) {
    const std::string_view rec = lines[i];
    const unsigned n = Hex(rec.substr(1, 2));
    // Only the first record is short: 10 bytes and 4090 times 16 make 65450, which puts the last
    // byte at 0xFFA9. Everything fits in 16 bits, so no address record is needed.
    ASSERT_EQ(n, i == 0 ? 10u : 16u) << i;
    // Each record must start where the one before it ended, which rules out gaps and overlaps.
    ASSERT_EQ(Hex(rec.substr(3, 4)), next) << i;
    ASSERT_EQ(rec.substr(7, 2), "00");
    for (unsigned k = 0; k < n; ++k) values.insert(Hex(rec.substr(9 + 2 * k, 2)));
    next += n;
  }
  EXPECT_EQ(next - 1, 0xFFA9u);
  EXPECT_EQ(lines[4091], ":00000001FF");
  // Firmware-like bytes: a fault that sets or clears a region must show as a difference.
  EXPECT_GT(values.size(), 250u);
}

TEST(ImageValidator, RefusesMalformedRecords) {
  struct Case {
    const char* Name;
    std::string Text;
    bool Ok;
  };
  const std::string eof = ":00000001FF\r\n";
  // The checksum makes all bytes of a record add up to 0 modulo 256: the good one sums to 0x1E,
  // hence E2. The cases with a wrong length, type or address carry matching checksums, so that
  // they are refused for the rule they name and not for the sum.
  const Case cases[] = {
      {"good", ":0400100001020304E2\r\n" + eof, true},
      {"lowercase and LF only", ":0400100001020304e2\n:00000001ff\n", true},
      {"blank lines", "\r\n:0400100001020304E2\r\n\r\n" + eof, true},
      {"wrong checksum", ":0400100001020304E3\r\n" + eof, false},
      {"length field too big", ":0500100001020304E1\r\n" + eof, false},
      {"odd digit count", ":0400100001020304E\r\n" + eof, false},
      {"not a hex digit", ":04001000010203G4E2\r\n" + eof, false},
      {"no colon", "0400100001020304E2\r\n" + eof, false},
      {"parameter section", "[Param]\r\n" + eof, false},
      {"no end record", ":0400100001020304E2\r\n", false},
      {"record after end", eof + ":0400100001020304E2\r\n", false},
      {"linear address with 1 byte", ":01000004807B\r\n" + eof, false},
      {"unknown type", ":00000006FA\r\n" + eof, false},
      {"above the limit", ":020000040004F6\r\n:0400000001020304F2\r\n" + eof, false},
      {"too short", ":00000\r\n" + eof, false},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(hextools::ValidateHexText(c.Text, 0x3FFFF, error), c.Ok) << c.Name << ": " << error;
    // A refusal must also come with a message.
    if (!c.Ok) {
      EXPECT_FALSE(error.empty()) << c.Name;
    }
  }
}

TEST(ImageValidator, RecordBuilderWritesCorrectChecksums) {
  const std::vector<uint8_t> data{0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(hextools::HexRecord(0, 0x0010, data), ":0400100001020304E2");
  // A record without data still gets its checksum: the type 1 alone gives FF.
  EXPECT_EQ(hextools::HexRecord(1, 0, {}), ":00000001FF");
}

}  // namespace
}  // namespace quentaris
