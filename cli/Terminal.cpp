// Terminal size and abilities, and cutting lines to its width without splitting characters or escapes.
#include "Terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace quentaris::cli {

namespace {

// Measures and trims text for a terminal by walking its bytes. An escape sequence is skipped whole
// and a UTF-8 continuation byte, whose top two bits are 10, adds no column, so only lead bytes and
// ASCII count. DisplayWidth and FitToWidth share this walk, which keeps the measured width and the
// cut in agreement, and WrapWords builds on DisplayWidth. The capability functions take
// environment values as arguments and read nothing themselves.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length of the escape sequence starting at i ("\x1b[...m" and the like), 0 when none starts there.
std::size_t EscapeLength(std::string_view text, std::size_t i) {
  if (text[i] != '\x1b' || i + 1 >= text.size() || text[i + 1] != '[') return 0;
  std::size_t j = i + 2;
  while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) != 0 || text[j] == ';')) ++j;
  // The byte that ends the digits and semicolons belongs to the sequence: for "\x1b[31m" at i = 0,
  // j stops at 4 and the length is 5. A sequence cut off by the end of the text takes all that
  // remains.
  return j < text.size() ? j - i + 1 : text.size() - i;
}

bool HasUtf8(const char* value) {
  if (value == nullptr) return false;
  std::string v(value);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v.find("utf-8") != std::string::npos || v.find("utf8") != std::string::npos;
}

}  // namespace

TTerminalSize TerminalSizeOf(int fd) {
  winsize ws{};
  if (isatty(fd) == 0 || ioctl(fd, TIOCGWINSZ, &ws) != 0) return {};
  return TTerminalSize{ws.ws_col, ws.ws_row};
}

TTerminalCaps TerminalCapsFor(bool isTerminal, const char* term, const char* noColor, bool utf8Locale) {
  TTerminalCaps caps;
  caps.Unicode = utf8Locale;
  const std::string_view t = term != nullptr ? term : "";
  caps.Live = isTerminal && !t.empty() && t != "dumb";
  // Colour depends on Live, so a dumb terminal gets none even without NO_COLOR; an empty NO_COLOR
  // counts as unset.
  caps.Color = caps.Live && (noColor == nullptr || *noColor == '\0');
  return caps;
}

bool Utf8Locale(const char* lcAll, const char* lcCtype, const char* lang) {
  // The first one set decides, as for the C library.
  for (const char* v : {lcAll, lcCtype, lang}) {
    if (v != nullptr && *v != '\0') return HasUtf8(v);
  }
  return false;
}

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t esc = EscapeLength(text, i); esc > 0) {
      i += esc;
      continue;
    }
    if (!IsContinuation(text[i])) ++width;
    ++i;
  }
  return width;
}

std::string FitToWidth(const std::string& text, std::size_t width, bool unicode) {
  if (DisplayWidth(text) <= width) return text;
  const std::string ellipsis = unicode ? "\u2026" : "...";
  const std::size_t ellipsisWidth = unicode ? 1 : 3;
  // There is no room for a character beside the ellipsis, so dots fill the width exactly; width 0
  // gives an empty string.
  if (width <= ellipsisWidth) return std::string(width, '.');
  // With width 10 and "..." this keeps 7 columns of text.
  const std::size_t keep = width - ellipsisWidth;
  std::string out;
  std::size_t used = 0;
  bool escapes = false;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t esc = EscapeLength(text, i); esc > 0) {
      out.append(text, i, esc);
      escapes = true;
      i += esc;
      continue;
    }
    if (!IsContinuation(text[i])) {
      // Tested only at the start of a character, so the continuation bytes of the last one kept
      // are still copied before the loop ends.
      if (used == keep) break;
      ++used;
    }
    out.push_back(text[i]);
    ++i;
  }
  out += ellipsis;
  if (escapes) out += "\x1b[0m";
  return out;
}

std::vector<std::string> WrapWords(const std::string& text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t at = 0;
  while (at < text.size()) {
    // Without another space, find gives npos and min turns it into the text's end; at then passes
    // the size and the loop stops.
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    if (!line.empty() && DisplayWidth(line) + 1 + DisplayWidth(word) > width) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

const char* Arrow(bool unicode) { return unicode ? "\u2192" : "->"; }

}  // namespace quentaris::cli
