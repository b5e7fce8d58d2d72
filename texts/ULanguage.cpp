// The German, English and French text tables and the start-up pick of the interface language.
#include "ULanguage.h"

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <string>

namespace quentaris {

namespace {

// Blanks inside the texts are deliberate: message boxes and panels are sized by them.
// clang-format off
constexpr std::array<std::u16string_view, TextSlotCount> kGerman = {
    /*  0 */ u"QUENTARIS ",
    /*  1 */ u"TQ",
    /*  2 */ u"TQ-650",
    /*  3 */ u"Verbundenes Gerät",
    /*  4 */ u"Hardware:",
    /*  5 */ u"Software:",
    /*  6 */ u"Seriennummer:",
    /*  7 */ u"Batterie:",
    /*  8 */ u"Geräteauswahl",
    /*  9 */ u"SN",
    /* 10 */ u"Geräte-Scan",
    /* 11 */ u"unbekannt",
    /* 12 */ u"%0% einschalten!\r\rUSB-Verbindung herstellen!\r\r%1%Hauptmenü %0%",
    /* 13 */ u"",
    /* 14 */ u"Kalibrierung zurücksetzen!\r\r",
    /* 15 */ u"Das gewählte Gerät ist kein %!",
    /* 16 */ u"Hex-Datei ist wahrscheinlich eine Parameterdatei und ungeeignet für den Download einer Firmware.\rDownload fortsetzen?",
    /* 17 */ u"",
    /* 18 */ u"",
    /* 19 */ u"",
    /* 20 */ u"Update",
    /* 21 */ u"Batteriestatus zu gering!                ",
    /* 22 */ u"Aktuell verfügbares Update: V???",
    /* 23 */ u"Software ist auf dem neuesten Stand!",
    /* 24 */ u"Software ist neuer!",
    /* 25 */ u"Software ist nicht auf dem neusten Stand.\r\rBitte Update durchführen!",
    /* 26 */ u"        Das Update wird mit einer Meldung beendet.\r\r        USB-Verbindung nicht trennen!\r\r        Keine Änderungen am Gerät vornehmen!",
    /* 27 */ u"Bitte eine Taste am Gerät drücken!       ",
    /* 28 */ u"Update-Fehler                            ",
    /* 29 */ u"Update erfolgreich                       ",
    /* 30 */ u"Das Update jetzt Starten?                ",
    /* 31 */ u"",
    /* 32 */ u"",
    /* 33 */ u"",
    /* 34 */ u"",
    /* 35 */ u"",
    /* 36 */ u"",
    /* 37 */ u"",
    /* 38 */ u"",
    /* 39 */ u"",
    /* 40 */ u"",
    /* 41 */ u"",
    /* 42 */ u"",
    /* 43 */ u"",
    /* 44 */ u"",
    /* 45 */ u"",
    /* 46 */ u"",
    /* 47 */ u"",
    /* 48 */ u"",
    /* 49 */ u"",
    /* 50 */ u"Schließen",
};

// CapL falls back to this table for every identifier except 1031 and 1036. The slot numbers are
// only comments: an entry's position decides its slot, so inserting or dropping one in the middle
// shifts all later texts against the other two tables. Too few entries still compile, and leave
// the last slots empty.
constexpr std::array<std::u16string_view, TextSlotCount> kEnglish = {
    /*  0 */ u"QUENTARIS ",
    /*  1 */ u"TQ",
    /*  2 */ u"TQ-650",
    /*  3 */ u"Connected device",
    /*  4 */ u"Hardware:",
    /*  5 */ u"Software:",
    /*  6 */ u"Serial number:",
    /*  7 */ u"Battery:",
    /*  8 */ u"Device selection",
    /*  9 */ u"SN",
    /* 10 */ u"Device scan",
    /* 11 */ u"Unknown",
    /* 12 */ u"Switch on %0%!\r\rEstablish USB connection!\r\r%1%Main menu %0%",
    /* 13 */ u"",
    /* 14 */ u"Reset calibration!\r\r",
    /* 15 */ u"Selected device is not a %!",
    /* 16 */ u"This HEX-file is likely a parameter file and not a correct file for downloading a firmware.\rAre you sure to continue?",
    /* 17 */ u"",
    /* 18 */ u"",
    /* 19 */ u"",
    /* 20 */ u"Update",
    /* 21 */ u"Battery charge too low!                 ",
    /* 22 */ u"Current update version:  V???",
    /* 23 */ u"Software is up to date!",
    /* 24 */ u"Software is newer!",
    /* 25 */ u"Software is not up to date.\r\rPerform update!",
    /* 26 */ u"            A message will be displayed when update is complete.\r\r            Do not disconnect USB connection!\r\r            Do not modify the device!",
    /* 27 */ u"Press a button on the device!            ",
    /* 28 */ u"Update error                             ",
    /* 29 */ u"Update successful!                       ",
    /* 30 */ u"Start update now?                     ",
    /* 31 */ u"",
    /* 32 */ u"",
    /* 33 */ u"",
    /* 34 */ u"",
    /* 35 */ u"",
    /* 36 */ u"",
    /* 37 */ u"",
    /* 38 */ u"",
    /* 39 */ u"",
    /* 40 */ u"",
    /* 41 */ u"",
    /* 42 */ u"",
    /* 43 */ u"",
    /* 44 */ u"",
    /* 45 */ u"",
    /* 46 */ u"",
    /* 47 */ u"",
    /* 48 */ u"",
    /* 49 */ u"",
    /* 50 */ u"Close",
};

constexpr std::array<std::u16string_view, TextSlotCount> kFrench = {
    /*  0 */ u"QUENTARIS ",
    /*  1 */ u" TQ",
    /*  2 */ u" TQ-650",
    /*  3 */ u"Périphérique connecté",
    /*  4 */ u"Matériel :",
    /*  5 */ u"Logiciel :",
    /*  6 */ u"Numéro de série :",
    /*  7 */ u"Pile :",
    /*  8 */ u"Sélection de l’appareil",
    /*  9 */ u"SN",
    /* 10 */ u"Recherche de périphérique",
    /* 11 */ u"Inconnu",
    /* 12 */ u"Enclencher %0% !\r\rÉtablir une connexion USB !\r\r%1%Menu principal %0%",
    /* 13 */ u"",
    /* 14 */ u"Réinitialiser l’étalonnage !\r\r",
    /* 15 */ u"L’appareil sélectionné n’est pas\r\run % !",
    /* 16 */ u"This HEX-file is likely a parameter file and not a correct file for downloading a firmware.\rAre you sure to continue?",
    /* 17 */ u"",
    /* 18 */ u"",
    /* 19 */ u"",
    /* 20 */ u"Mise à jour",
    /* 21 */ u"Pile trop faible !            ",
    /* 22 */ u"Dernière mise à jour version : V???",
    /* 23 */ u"Le logiciel est à jour !",
    /* 24 */ u"Le logiciel possède une version plus récente !",
    /* 25 */ u"Le logiciel n’est pas à jour.\r\rEffectuer la mise à jour !",
    /* 26 */ u"            La mise à jour se termine par un message.\r\r            Ne pas débrancher la connexion USB !\r\r            N’apporter aucune modification à l’appareil !",
    /* 27 */ u"Appuyez sur un bouton sur l’appareil !   ",
    /* 28 */ u"Erreur de mise à jour                    ",
    /* 29 */ u"Mise à jour réussie !                    ",
    /* 30 */ u"Lancer la mise à jour ?  ",
    /* 31 */ u"",
    /* 32 */ u"",
    /* 33 */ u"",
    /* 34 */ u"",
    /* 35 */ u"",
    /* 36 */ u"",
    /* 37 */ u"",
    /* 38 */ u"",
    /* 39 */ u"",
    /* 40 */ u"",
    /* 41 */ u"",
    /* 42 */ u"",
    /* 43 */ u"",
    /* 44 */ u"",
    /* 45 */ u"",
    /* 46 */ u"",
    /* 47 */ u"",
    /* 48 */ u"",
    /* 49 */ u"",
    /* 50 */ u"Quitter",
};

// clang-format on

// German, English, French.
constexpr std::array<std::u16string_view, 3> kNoAccessHint = {
    u"USB-Gerät ohne Zugriffsrecht: udev-Regel installieren",
    u"USB device without access rights: install the udev rule",
    u"Appareil USB sans droits d’accès : installer la règle udev",
};

// German, English, French; in the order of TAccessibleText.
constexpr std::array<std::array<std::u16string_view, 3>, 3> kAccessibleTexts = {{
    {u"Update-Fortschritt", u"Update progress", u"Progression de la mise à jour"},
    {u"Gerätestatus", u"Device status", u"État de l’appareil"},
    {u"Sprache des Fensters", u"Window language", u"Langue de la fenêtre"},
}};

// German, English, French; in the order of TNoticeText.
constexpr std::array<std::array<std::u16string_view, 3>, 1> kNoticeTexts = {{
    {u"Der Update-Verlauf konnte nicht geschrieben werden. Das Gerät wurde nicht verändert.",
     u"The update history could not be written. The device was not changed.",
     u"L’historique des mises à jour n’a pas pu être écrit. L’appareil n’a pas été modifié."},
}};

// Windows identifiers of the locales a user of this program is likely to have; the three languages the
// program speaks in all their usual regional forms, so that a regional form is told apart from the primary
// one.
struct LocaleId {
  // Compared whole and case-sensitively, after LanguageIdFromLocale has cut off the encoding and
  // modifier, so an entry must hold neither.
  std::string_view Name;
  // The low ten bits are the language, the bits above them the regional form: 1031 is 1 * 1024 + 7
  // and 2055 is 2 * 1024 + 7, both German.
  uint16_t Id;
};
// The size is written out, so a new row must raise it; a size larger than the rows would add
// entries with an empty name and identifier 0. The names are unique, so the order of the rows does
// not matter. A regional identifier does not select its language: de_CH gives 2055, which
// PickLanguageFrom turns into 1033.
constexpr std::array<LocaleId, 21> kLocaleIds = {{
    {"de_DE", 1031},
    {"de_CH", 2055},
    {"de_AT", 3079},
    {"de_LU", 4103},
    {"de_LI", 5127},
    {"en_US", 1033},
    {"en_GB", 2057},
    {"en_AU", 3081},
    {"en_CA", 4105},
    {"en_NZ", 5129},
    {"en_IE", 6153},
    {"fr_FR", 1036},
    {"fr_BE", 2060},
    {"fr_CA", 3084},
    {"fr_CH", 4108},
    {"fr_LU", 5132},
    {"fr_MC", 6156},
    // A bare language resolves to its primary form, as a neutral user-interface language does on Windows.
    {"de", 1031},
    {"en", 1033},
    {"fr", 1036},
    {"C", 1033},
}};

// Returns the first variable in the given order that has a value, or null if none has. The pointer
// comes straight from getenvFn and is not copied, so it lasts only as long as the lookup keeps the
// string.
const char* FirstSet(const EnvLookup& getenvFn, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = getenvFn(name);
    // A variable that is set but empty counts as unset, as it does for setlocale: an empty LC_ALL
    // lets LANG=de_DE through.
    if (value != nullptr && *value != '\0') {
      return value;
    }
  }
  return nullptr;
}

// The result points into the process environment, which a later change of that variable may
// invalidate; the callers here turn it into a number before they return.
const char* ProcessEnv(const char* name) { return std::getenv(name); }

}  // namespace

// The views point at string literals, so they stay valid for the whole run and callers may keep
// them.
std::u16string_view CapL(uint16_t LanguageId, int Ix) {
  // A slot number outside the table would read past it; such a slot has no text.
  if (Ix < 0 || Ix >= TextSlotCount) {
    return {};
  }
  // Must follow the range check: a negative Ix would become a huge index here, and operator[] does
  // not check it.
  const auto slot = static_cast<std::size_t>(Ix);
  switch (LanguageId) {
    case 1031:
      return kGerman[slot];
    case 1036:
      return kFrench[slot];
    // Regional forms such as 2055 or 3084, and the 0 of an unknown locale, end here too.
    default:
      return kEnglish[slot];
  }
}

namespace {

// The column of the German, English, French arrays beside the slot tables: any identifier but German and
// French reads English, as CapL does.
std::size_t TextColumn(uint16_t LanguageId) { return LanguageId == 1031 ? 0 : LanguageId == 1036 ? 2 : 1; }

}  // namespace

// TextColumn yields only 0, 1 or 2, so at() cannot throw here.
std::u16string_view NoAccessHint(uint16_t LanguageId) { return kNoAccessHint.at(TextColumn(LanguageId)); }

// The enumerator's value is the row and TextColumn gives the column. A new enumerator therefore
// needs a row at the same position; without one, at() throws std::out_of_range instead of reading
// past the array.
std::u16string_view AccessibleText(uint16_t LanguageId, TAccessibleText which) {
  return kAccessibleTexts.at(static_cast<std::size_t>(which)).at(TextColumn(LanguageId));
}

// Same row and column scheme as AccessibleText; HistoryNotWritten is row 0, so 1036 reads row 0,
// column 2.
std::u16string_view NoticeText(uint16_t LanguageId, TNoticeText which) {
  return kNoticeTexts.at(static_cast<std::size_t>(which)).at(TextColumn(LanguageId));
}

// German needs both settings, French only the user-interface one. So (1031, 1033) gives 1033,
// (1031, 1036) gives 1036 and (1036, 1031) gives 1033.
uint16_t PickLanguageFrom(uint16_t userDefaultLang, uint16_t userUiLang) {
  if (userDefaultLang == 1031 && userUiLang == 1031) {
    return 1031;
  }
  // The regional setting has no say here, but the match is exact: a Canadian French interface,
  // 3084, falls through to 1033.
  if (userUiLang == 1036) {
    return 1036;
  }
  return 1033;
}

// Reduces the name to language and region, then looks for an exact match: "de_AT.UTF-8@euro"
// becomes "de_AT" and gives 3079.
uint16_t LanguageIdFromLocale(std::string_view locale) {
  // Whichever separator comes first ends the name, so "de_DE@euro" without an encoding is cut
  // correctly as well.
  const auto cut = locale.find_first_of(".@");
  if (cut != std::string_view::npos) {
    locale = locale.substr(0, cut);
  }
  // Tested after the cut, so "POSIX.UTF-8" is caught too. "C" needs no test because the table
  // lists it, and "C.UTF-8" has become "C" by now.
  if (locale.empty() || locale == "POSIX") {
    return 1033;
  }
  for (const auto& entry : kLocaleIds) {
    if (entry.Name == locale) {
      return entry.Id;
    }
  }
  // Zero equals none of the identifiers PickLanguageFrom tests for, so an unlisted locale such as
  // it_IT ends in English.
  return 0;
}

// The regional settings: what setlocale(LC_CTYPE, "") would take.
uint16_t UserDefaultLangId(const EnvLookup& getenvFn) {
  // The order is the rule: LC_ALL overrides LC_CTYPE, which overrides LANG. With LC_CTYPE=de_AT
  // and LANG=en_US the result is 3079.
  const char* value = FirstSet(getenvFn, {"LC_ALL", "LC_CTYPE", "LANG"});
  // A string_view must not be built from a null pointer, hence the substitute when no variable is
  // set.
  return LanguageIdFromLocale(value != nullptr ? value : "");
}

// The language messages are shown in: the first entry of LANGUAGE, then the order gettext looks in.
uint16_t UserUiLangId(const EnvLookup& getenvFn) {
  // LANGUAGE is a colon-separated list and outranks even LC_ALL here. If it is unset or holds
  // nothing but colons, the locale variables below decide.
  if (const char* list = getenvFn("LANGUAGE"); list != nullptr) {
    std::string_view rest(list);
    // Skips empty entries and settles on the first one with text: ":fr:de" gives 1036. That entry
    // decides even if it is unknown, so "it:de" gives 0 and "de" is not tried.
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      // Without a colon, find returns npos and substr takes the whole rest, which covers a list of
      // one entry.
      const std::string_view entry = rest.substr(0, colon);
      if (!entry.empty()) {
        return LanguageIdFromLocale(entry);
      }
      // Reached only when the entry was empty, so each pass drops one leading colon and the loop
      // comes to an end.
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
  }
  // LC_MESSAGES stands where UserDefaultLangId asks for LC_CTYPE, so the two results can differ:
  // LC_CTYPE=de_DE with LC_MESSAGES=en_US gives 1031 and 1033, and thus English.
  const char* value = FirstSet(getenvFn, {"LC_ALL", "LC_MESSAGES", "LANG"});
  return LanguageIdFromLocale(value != nullptr ? value : "");
}

// LANG=de_DE.UTF-8 alone feeds both lookups, giving 1031 twice and so German; adding LANGUAGE=en
// changes the second to 1033 and the pick to English.
uint16_t PickLanguage(const EnvLookup& getenvFn) {
  return PickLanguageFrom(UserDefaultLangId(getenvFn), UserUiLangId(getenvFn));
}

// ProcessEnv converts to an EnvLookup, which selects the overload above rather than calling this
// one again.
uint16_t PickLanguage() { return PickLanguage(ProcessEnv); }

}  // namespace quentaris
