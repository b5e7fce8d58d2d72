// What the terminal on standard error can do (live lines, colour, its size, UTF-8) and fitting text to it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quentaris::cli {

struct TTerminalSize {
  int Columns = 0;  // 0: unknown
  int Rows = 0;
};

// The size of the terminal behind this descriptor now (TIOCGWINSZ); zeros when it is none.
TTerminalSize TerminalSizeOf(int fd);

struct TTerminalCaps {
  bool Live = false;  // lines may be redrawn in place (cursor movement)
  bool Color = false;
  bool Unicode = false;  // the locale's character set is UTF-8
};

// A terminal that is "dumb" (or names none) gets neither cursor movement nor colour; NO_COLOR only colour.
TTerminalCaps TerminalCapsFor(bool isTerminal, const char* term, const char* noColor, bool utf8Locale);
// The locale's character set is UTF-8 (LC_ALL, else LC_CTYPE, else LANG).
bool Utf8Locale(const char* lcAll, const char* lcCtype, const char* lang);

// Columns the text takes: one per character (UTF-8 sequences count once; escape sequences count nothing).
std::size_t DisplayWidth(std::string_view text);
// At most width columns: cut with an ellipsis ("…" or "..."); escape sequences are kept whole and the
// colour is reset after a cut.
std::string FitToWidth(const std::string& text, std::size_t width, bool unicode);

// The words of text in lines of at most width columns (a longer word gets a line of its own).
std::vector<std::string> WrapWords(const std::string& text, std::size_t width);

// "→" or "->".
const char* Arrow(bool unicode);

}  // namespace quentaris::cli
