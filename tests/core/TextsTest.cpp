// Tests of the three text tables and of the interface-language pick.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ULanguage.h"

namespace quentaris {
namespace {

// Checks the texts CapL returns for German, English and French, and the way an interface language
// is chosen. The table tests pin lengths, exact wording and general rules such as which slots are
// empty. The pick tests follow the stages of the choice: a locale name becomes an identifier, the
// environment yields a user and an interface identifier, and the pair is reduced to one of the
// three table languages. The environment is passed in as a lookup function, so these tests don't
// depend on the variables of the running process.
constexpr uint16_t kLanguages[] = {1031, 1033, 1036};

// Lengths count UTF-16 units, not bytes, so an accented letter written as one unit adds one.
struct SlotLength {
  int Slot;
  std::size_t German, English, French;
};

// Lengths that carry meaning: padded message texts, blanks at the ends, the long multi-line notices.
constexpr SlotLength kLengths[] = {
    {0, 10, 10, 10},     {1, 2, 2, 3},        {2, 6, 6, 7},     {12, 62, 59, 68}, {14, 28, 20, 30},
    {15, 30, 27, 40},    {16, 117, 117, 117}, {21, 41, 40, 30}, {22, 32, 29, 35}, {25, 68, 44, 57},
    {26, 135, 150, 162}, {27, 41, 41, 41},    {28, 41, 41, 41}, {29, 41, 41, 41}, {30, 41, 38, 25},
};

TEST(TextTables, SlotLengths) {
  for (const auto& row : kLengths) {
    EXPECT_EQ(CapL(1031, row.Slot).size(), row.German) << "slot " << row.Slot;
    EXPECT_EQ(CapL(1033, row.Slot).size(), row.English) << "slot " << row.Slot;
    EXPECT_EQ(CapL(1036, row.Slot).size(), row.French) << "slot " << row.Slot;
  }
}

TEST(TextTables, ExactTexts) {
  struct Case {
    uint16_t Lang;
    int Slot;
    std::u16string_view Text;
  };
  // The expected texts keep their %0% and %1% marks, their \r breaks and their trailing blanks:
  // CapL returns a text unfilled and untrimmed.
  const Case cases[] = {
      {1031, 0, u"QUENTARIS "},
      {1036, 1, u" TQ"},
      {1036, 2, u" TQ-650"},
      {1033, 11, u"Unknown"},
      {1031, 11, u"unbekannt"},
      {1036, 8, u"S\u00e9lection de l\u2019appareil"},
      {1031, 50, u"Schlie\u00dfen"},
      {1033, 22, u"Current update version:  V???"},
      {1031, 14, u"Kalibrierung zur\u00fccksetzen!\r\r"},
      {1036, 12, u"Enclencher %0% !\r\r\u00c9tablir une connexion USB !\r\r%1%Menu principal %0%"},
      {1033, 28, u"Update error                             "},
      {1036, 30, u"Lancer la mise \u00e0 jour ?  "},
      {1031, 26,
       u"        Das Update wird mit einer Meldung beendet.\r\r        USB-Verbindung nicht trennen!\r\r"
       u"        Keine \u00c4nderungen am Ger\u00e4t vornehmen!"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(CapL(c.Lang, c.Slot) == c.Text) << "language " << c.Lang << " slot " << c.Slot;
  }
}

TEST(TextTables, RulesThatHoldInEveryTable) {
  for (const uint16_t lang : kLanguages) {
    for (int slot = 0; slot < TextSlotCount; ++slot) {
      const auto text = CapL(lang, slot);
      // Lines are separated by \r alone, so a \n in any slot breaks the rule.
      EXPECT_EQ(text.find(u'\n'), std::u16string_view::npos) << lang << "/" << slot;
      // The check works both ways: these slots must stay empty, and each other slot, including 50
      // after the long gap, must have text.
      const bool empty = slot == 13 || (slot >= 17 && slot <= 19) || (slot >= 31 && slot <= 49);
      EXPECT_EQ(text.empty(), empty) << lang << "/" << slot;
    }
    // Every line of the update notice is indented the same way.
    const std::u16string_view indent = lang == 1031 ? u"        " : u"            ";
    const auto notice = CapL(lang, 26);
    std::size_t start = 0;
    int lines = 0;
    while (start < notice.size()) {
      // After the last \r find returns npos; the minimum turns that into the end of the text, so
      // the last line is checked too and the loop then ends.
      const auto end = std::min(notice.find(u'\r', start), notice.size());
      // Two \r in a row give an empty piece between them. The German notice splits into five
      // pieces, of which three are lines.
      if (end > start) {
        ++lines;
        EXPECT_TRUE(notice.substr(start, end - start).starts_with(indent)) << lang;
        // Together with the check above this fixes the indent exactly: 8 blanks in German and 12
        // in the others, no more and no fewer.
        EXPECT_NE(notice[start + indent.size()], u' ') << lang;
      }
      start = end + 1;
    }
    // The count also catches an empty notice, for which the loop would run no checks.
    EXPECT_EQ(lines, 3) << lang;
  }
  // French uses the typographic apostrophe only.
  for (int slot = 0; slot < TextSlotCount; ++slot) {
    EXPECT_EQ(CapL(1036, slot).find(u'\''), std::u16string_view::npos) << slot;
  }
  EXPECT_TRUE(CapL(1036, 16) == CapL(1033, 16));
}

TEST(TextTables, OtherIdentifiersReadEnglish) {
  // Only the exact identifiers 1031 and 1036 lead to the other tables. Regional ones such as 2055
  // (Swiss German) and 3084 (Canadian French) read English.
  for (const uint16_t lang :
       {uint16_t{1033}, uint16_t{0}, uint16_t{2055}, uint16_t{3084}, uint16_t{0xFFFF}}) {
    EXPECT_TRUE(CapL(lang, 3) == u"Connected device") << lang;
  }
  EXPECT_TRUE(CapL(1031, 3) == u"Verbundenes Ger\u00e4t");
  EXPECT_TRUE(CapL(1036, 3) == u"P\u00e9riph\u00e9rique connect\u00e9");
}

// The hint lives beside the slot tables: one line per language, other identifiers read English, and no slot
// took it (the tables keep their 51 slots and their empty ones).
TEST(TextTables, NoAccessHintBesideTheSlots) {
  const struct {
    uint16_t Lang;
    std::u16string_view Text;
  } cases[] = {
      {1031, u"USB-Ger\u00e4t ohne Zugriffsrecht: udev-Regel installieren"},
      {1033, u"USB device without access rights: install the udev rule"},
      {1036, u"Appareil USB sans droits d\u2019acc\u00e8s : installer la r\u00e8gle udev"},
      {2055, u"USB device without access rights: install the udev rule"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(NoAccessHint(c.Lang) == c.Text) << c.Lang;
    EXPECT_EQ(c.Text.find(u'\r'), std::u16string_view::npos);
  }
  EXPECT_EQ(TextSlotCount, 51);
  for (const uint16_t lang : kLanguages) {
    for (int slot = 31; slot <= 49; ++slot) EXPECT_TRUE(CapL(lang, slot).empty()) << lang << " " << slot;
  }
}

TEST(TextTables, SlotOutsideTheTableIsEmpty) {
  EXPECT_TRUE(CapL(1033, -1).empty());
  // Slots run from 0 to TextSlotCount - 1, so this is the first one past the end.
  EXPECT_TRUE(CapL(1033, TextSlotCount).empty());
}

TEST(LanguagePick, FromIdentifiers) {
  struct Case {
    uint16_t User, Ui, Expected;
  };
  // The two identifiers don't weigh the same. German needs both to be 1031, so (1033, 1031) gives
  // English, while French needs only the interface identifier: (2055, 1036) gives 1036. The
  // remaining pairs end in English.
  const Case cases[] = {
      {1031, 1031, 1031}, {1031, 1033, 1033}, {1033, 1031, 1033}, {1033, 1036, 1036},
      {1031, 1036, 1036}, {2055, 1036, 1036}, {1036, 1033, 1033}, {1031, 2055, 1033},
      {2055, 2055, 1033}, {1031, 3084, 1033}, {0, 0, 1033},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PickLanguageFrom(c.User, c.Ui), c.Expected) << c.User << " " << c.Ui;
  }
}

TEST(LanguagePick, LocaleNames) {
  struct Case {
    const char* Locale;
    uint16_t Id;
  };
  // Encoding and modifier after the dot or @ don't count, and a bare language stands for its main
  // country: de gives 1031. C, POSIX and an empty name give English, but a language without an
  // entry gives 0, which the pick later turns into English.
  const Case cases[] = {
      {"de_DE.UTF-8", 1031},
      {"de_DE@euro", 1031},
      {"de_DE.ISO-8859-15@euro", 1031},
      {"de_CH.UTF-8", 2055},
      {"de_AT", 3079},
      {"en_US.UTF-8", 1033},
      {"en_GB", 2057},
      {"fr_FR.UTF-8", 1036},
      {"fr_CA", 3084},
      {"fr_CH", 4108},
      {"fr_BE", 2060},
      {"de", 1031},
      {"fr", 1036},
      {"en", 1033},
      {"C", 1033},
      {"C.UTF-8", 1033},
      {"POSIX", 1033},
      {"", 1033},
      {"it_IT.UTF-8", 0},
      {"xx", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LanguageIdFromLocale(c.Locale), c.Id) << c.Locale;
  }
}

TEST(LanguagePick, FromEnvironment) {
  using Env = std::map<std::string, std::string>;
  // User and Ui are the two intermediate identifiers and Picked the final language, so a failure
  // shows which stage went wrong.
  struct Case {
    Env Vars;
    uint16_t User, Ui, Picked;
  };
  // In the row with LANGUAGE ":en_GB" the empty first entry is skipped: the interface identifier
  // becomes 2057, the user identifier stays 1031 from LANG, and the pair is picked as 1033.
  const Case cases[] = {
      {{}, 1033, 1033, 1033},
      {{{"LANG", "de_DE.UTF-8"}}, 1031, 1031, 1031},
      {{{"LANG", "fr_FR.UTF-8"}}, 1036, 1036, 1036},
      {{{"LANG", "de_CH.UTF-8"}}, 2055, 2055, 1033},
      {{{"LANG", "fr_CA.UTF-8"}}, 3084, 3084, 1033},
      // LC_ALL overrides everything; an empty variable counts as unset.
      {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}}, 1031, 1031, 1031},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", ""}}, 1031, 1031, 1031},
      // Formats German, messages English: the regional language alone does not decide.
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, 1031, 1033, 1033},
      {{{"LANG", "en_US.UTF-8"}, {"LC_CTYPE", "de_DE.UTF-8"}}, 1031, 1033, 1033},
      // LANGUAGE is a list; its first entry is the user-interface language.
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "de:en"}}, 1031, 1031, 1031},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "fr_FR:de"}}, 1031, 1036, 1036},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", ":en_GB"}}, 1031, 2057, 1033},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", ""}}, 1031, 1031, 1031},
      {{{"LANG", "it_IT.UTF-8"}}, 0, 0, 1033},
  };
  for (const auto& c : cases) {
    // Returns null for an unset variable, as getenv does, which keeps unset apart from empty. The
    // returned pointer stays valid because the strings belong to the cases array, which outlives
    // the lambda.
    const EnvLookup env = [&c](const char* name) -> const char* {
      const auto it = c.Vars.find(name);
      return it == c.Vars.end() ? nullptr : it->second.c_str();
    };
    std::string label;
    for (const auto& [k, v] : c.Vars) {
      label += k + "=" + v + " ";
    }
    EXPECT_EQ(UserDefaultLangId(env), c.User) << label;
    EXPECT_EQ(UserUiLangId(env), c.Ui) << label;
    EXPECT_EQ(PickLanguage(env), c.Picked) << label;
  }
}

}  // namespace
}  // namespace quentaris
