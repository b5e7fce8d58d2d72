// Tests of the version texts: comparison, normal and display forms, the firmware status slot, text
// conversion.
#include <gtest/gtest.h>

#include <string>

#include "DevUtils.h"

namespace quentaris {
namespace {

// Checks how version texts are compared, padded, shortened for display and mapped to a status
// slot, and how text is converted between UTF-8 and UTF-16. A comparison reads each text as a
// major and a minor number, so V02.19 equals V2.19, and V02.9 is below V02.81 because 9 is less
// than 81. The padded and display forms change only the spelling. Narrow is tested here and also
// makes the UTF-16 inputs printable in failure messages.
TEST(CompareVersions, Table) {
  struct Case {
    std::u16string_view A, B;
    int32_t Result;
  };
  // A part may be hexadecimal after $, x or 0x: V$10.0x1A reads as (16, 26), and xFFFF = Unknown
  // as (65535, 0). A missing part counts as 0 and a third part is ignored.
  const Case cases[] = {
      {u"V02.81", u"V2.19", 1},
      {u"V2.18", u"V2.19", -1},
      {u"V2.17", u"V2.19", -1},
      {u"V02.19", u"V2.19", 0},
      {u"V2.81", u"V02.81", 0},
      {u"V02.9", u"V02.81", -1},
      {u"V02.810", u"V02.81", 1},
      {u"V02", u"V02.81", -1},
      {u"", u"V02.81", -1},
      {u"", u"", 0},
      {u"v2.81", u"V02.81", -1},  // lower-case letter stays: reads (0, 81)
      {u"v2.81", u"V0.81", 0},
      {u"V2.81a", u"V02.81", 0},
      {u"V02.81.7", u"V02.81", 0},
      {u"xFFFF = Unknown", u"V02.81", 1},
      {u"xFFFF = Unknown", u"V65535", 0},
      {u"VV2.81", u"V0.81", 0},  // only one leading V is dropped
      {u"2.81", u"V02.81", 0},
      {u"V 2 . 81", u"V02.81", 0},  // blanks next to the dot make no extra part
      {u"V2 81", u"V02.81", 0},     // a blank ends a part
      {u"V2\t81", u"V02.81", 0},    // so does any control character
      {u"V2..81", u"V02.00", 0},    // two dots leave an empty minor
      {u"V.81", u"V00.81", 0},
      {u"V2.", u"V02.00", 0},
      {u"V$10.0x1A", u"V16.26", 0},
      {u"VX1f.0", u"V31.0", 0},
      {u"V-3.5", u"V0.5", -1},
      {u"V+3.5", u"V3.5", 0},
      {u"V=.5", u"V0.5", 0},
      {u"V2147483647.0", u"V2147483646.0", 1},
      {u"V21474836479.0", u"V2147483647.0", 0},  // the digit that would overflow is not read
      {u"V-21474836489.0", u"V-2147483648.0", 0},
      {u"V$7FFFFFFFF.0", u"V$7FFFFFFF.0", 0},
      {u"V0x.1", u"V0.1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.A, c.B), c.Result) << Narrow(c.A) << " against " << Narrow(c.B);
    // Swapping the arguments must negate the result, so each row also tests the opposite order.
    EXPECT_EQ(CompareVersions(c.B, c.A), -c.Result) << Narrow(c.B) << " against " << Narrow(c.A);
  }
}

TEST(VersionTexts, NormalizeAndDisplay) {
  struct Case {
    std::u16string_view In, Out;
  };
  // V.81 gains two zeros, one for the missing major and one for the width. With another character
  // in front only the missing major is filled, so xV.1 becomes xV0.1.
  const Case normalize[] = {
      {u"V2.81", u"V02.81"}, {u"V.81", u"V00.81"}, {u"V02.81", u"V02.81"},     {u"V12.05", u"V12.05"},
      {u"2.81", u"2.81"},    {u"", u""},           {u"V.1V.2", u"V00.1V00.2"}, {u"xV.1", u"xV0.1"},
      {u"V2.V", u"V02.V0"},  {u"v2.81", u"v2.81"},
  };
  for (const auto& c : normalize) {
    EXPECT_EQ(NormalizeVersion(c.In), c.Out) << Narrow(c.In);
  }
  // One padding zero goes when a digit follows it. V0.81 keeps its zero, since that is the whole
  // major number.
  const Case display[] = {
      {u"V02.81", u"V2.81"},
      {u"V02.05", u"V2.05"},
      {u"V00.81", u"V0.81"},
      {u"V0.81", u"V0.81"},
      {u"V2.17", u"V2.17"},
      {u"2.81", u"2.81"},
      {u"", u""},
      {u"V02.V05", u"V2.V5"},
  };
  for (const auto& c : display) {
    EXPECT_EQ(DisplayVersion(c.In), c.Out) << Narrow(c.In);
  }
}

TEST(VersionTexts, FirmwareStatusSlot) {
  const std::u16string update = NormalizeVersion(u"V2.81");
  struct Case {
    const char* Sw;
    int32_t Slot;
  };
  // Against V02.81 an equal version gives 23, an older one 25 and a newer one 24. The unknown
  // texts start with xFFFF, read as 65535 and so count as newer, whatever the language of the word
  // after it.
  const Case cases[] = {{"V02.81", 23}, {"V02.80", 25},          {"V2.17", 25},          {"V2.18", 25},
                        {"V03.00", 24}, {"xFFFF = Unknown", 24}, {"xFFFF = Inconnu", 24}};
  for (const auto& c : cases) {
    EXPECT_EQ(FirmwareStatusSlotFor(c.Sw, update), c.Slot) << c.Sw;
  }
}

TEST(TextConversion, RoundTripsAndReplacements) {
  // The last sample lies outside the basic plane: two UTF-16 units that must become one four-byte
  // sequence and return as the same pair.
  const std::u16string samples[] = {
      u"", u"V02.81", u"Schlie\u00dfen", u"Sélection de l\u2019appareil", u"\U0001F600 ok",
  };
  for (const auto& s : samples) {
    EXPECT_EQ(Widen(Narrow(s)), s);
  }
  EXPECT_EQ(Narrow(u"\u00e4\u2019"), "\xC3\xA4\xE2\x80\x99");
  // Broken input gives replacement characters and never reads past the end.
  EXPECT_EQ(Widen("a\xC3"), u"a\uFFFD");
  // The cut-off sequence becomes one replacement character, and the x that ended it is kept.
  EXPECT_EQ(Widen("\xE2\x80x"), u"\uFFFDx");
  EXPECT_EQ(Widen("\xC0\x80"), u"\uFFFD");  // overlong NUL
  EXPECT_EQ(Widen("\xFF"), u"\uFFFD");
  // A lone surrogate has no UTF-8 form, so the result is U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(Narrow(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");
}

TEST(TextConversion, CapLFollowsTheContextLanguage) {
  TContext ctx;
  ctx.LanguageId = LangFrench;
  EXPECT_EQ(CapL(ctx, 11), u"Inconnu");
  ctx.LanguageId = LangGerman;
  EXPECT_EQ(CapL(ctx, 11), u"unbekannt");
  // The language is read from the context at each call, so a change takes effect at once; 2055 has
  // no table and reads English.
  ctx.LanguageId = 2055;
  EXPECT_EQ(CapL(ctx, 11), u"Unknown");
}

}  // namespace
}  // namespace quentaris
