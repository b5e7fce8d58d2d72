// The three constant text tables (German, English, French) and the pick of the interface language.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace quentaris {

constexpr int TextSlotCount = 51;

// Slot Ix (0..50) of the table of LanguageId: 1031 German, 1036 French, any other value English.
// Line breaks inside a text are single carriage returns; trailing blanks belong to the texts.
std::u16string_view CapL(uint16_t LanguageId, int Ix);

// The status bar's one-line hint while a device is there that this user may not open. Beside the slot
// tables, which keep their numbering: German, French, any other value English.
std::u16string_view NoAccessHint(uint16_t LanguageId);

// What the window tells assistive technology (a screen reader) where no slot has a text of its own. The
// slot tables keep their numbering, so these stand beside them; languages as for NoAccessHint.
enum class TAccessibleText {
  ProgressName,        // the progress bar of an update
  MessageDescription,  // what the message area in the middle of the window is
  LanguageDescription  // what the three language buttons choose
};
std::u16string_view AccessibleText(uint16_t LanguageId, TAccessibleText which);

// What the window says in cases no slot foresees (a history that cannot be written); languages as for
// NoAccessHint.
enum class TNoticeText {
  HistoryNotWritten  // before a failed start's reason: the attempt could not be put on record
};
std::u16string_view NoticeText(uint16_t LanguageId, TNoticeText which);

// The pick from two Windows-style language identifiers: both 1031 give 1031; else a user-interface
// language of 1036 gives 1036; else 1033. Only exact identifiers count.
uint16_t PickLanguageFrom(uint16_t userDefaultLang, uint16_t userUiLang);

// Windows-style identifier of a POSIX locale name ("de_DE.UTF-8" -> 1031, "de_CH" -> 2055, "C" -> 1033);
// 0 for a language this program does not know.
uint16_t LanguageIdFromLocale(std::string_view locale);

// Reads the user's locale settings through getenvFn (defaults to the process environment) and picks.
using EnvLookup = std::function<const char*(const char*)>;
uint16_t UserDefaultLangId(const EnvLookup& getenvFn);
uint16_t UserUiLangId(const EnvLookup& getenvFn);
uint16_t PickLanguage(const EnvLookup& getenvFn);
uint16_t PickLanguage();

}  // namespace quentaris
