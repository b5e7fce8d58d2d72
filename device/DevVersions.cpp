// Firmware version texts (compare, normalise, display) and the conversions between 8-bit and wide texts.
#include <cstdint>
#include <limits>
#include <vector>

#include "DevUtils.h"
#include "ULanguage.h"

namespace quentaris {

namespace {

// Blanks and control characters separate the parts of a version text, as the "." does.
constexpr bool IsBlank(char16_t c) { return c <= u' ' || (c >= 0x7F && c <= 0x9F); }

// Splits like a delimited list: parts end at "." or a blank; blanks around a "." are swallowed, a
// leading "." gives an empty first part and a trailing "." an empty last one.
std::vector<std::u16string_view> SplitVersion(std::u16string_view s) {
  // The parts are views into s, so they are valid only as long as the text behind it. "2 . 19" and
  // "2 19" both give "2" and "19".
  std::vector<std::u16string_view> parts;
  std::size_t p = 0;
  const std::size_t end = s.size();
  while (p < end && IsBlank(s[p])) {
    ++p;
  }
  while (p < end) {
    const std::size_t first = p;
    while (p < end && !IsBlank(s[p]) && s[p] != u'.') {
      ++p;
    }
    parts.push_back(s.substr(first, p - first));
    while (p < end && IsBlank(s[p])) {
      ++p;
    }
    if (p < end && s[p] == u'.') {
      // A "." as the very last character needs its empty part added here, because the outer loop
      // ends before it could add one: "2." gives "2" and "".
      if (p + 1 >= end) {
        parts.emplace_back();
      }
      // Steps over the "." at least once, which also guarantees progress when a part was empty:
      // "2..5" gives "2", "" and "5".
      do {
        ++p;
      } while (p < end && IsBlank(s[p]));
    }
  }
  return parts;
}

// Gives -1 for a character that is no digit in this base, which is where ReadNumber stops.
int DigitValue(char16_t c, int base) {
  int v = -1;
  if (c >= u'0' && c <= u'9') {
    v = c - u'0';
  } else if (base == 16 && c >= u'a' && c <= u'f') {
    v = c - u'a' + 10;
  } else if (base == 16 && c >= u'A' && c <= u'F') {
    v = c - u'A' + 10;
  }
  return v;
}

// Reads a number the lenient way: leading blanks, a sign, decimal digits, or hexadecimal after "$",
// "x", "X", "0x", "0X"; stops at the first character that does not fit and keeps what was read.
int32_t ReadNumber(std::u16string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == u' ') {
    ++i;
  }
  if (i >= s.size()) {
    return 0;
  }
  bool negative = false;
  int base = 10;
  const char16_t c = s[i];
  if (c == u'$' || c == u'x' || c == u'X') {
    base = 16;
    // The prefixes and the signs exclude each other: "-x10" takes the sign, stays decimal and
    // stops at the "x" with 0.
    ++i;
  } else if (c == u'0' && i + 1 < s.size() && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
    base = 16;
    i += 2;
  } else if (c == u'-') {
    negative = true;
    ++i;
  } else if (c == u'+') {
    ++i;
  }
  // The negative range reaches one further, so -2147483648 can still be read.
  const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                 : static_cast<int64_t>(std::numeric_limits<int32_t>::max());
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    const int d = DigitValue(s[i], base);
    if (d < 0) {
      break;
    }
    // Computed in 64 bits, so the test against the limit comes before any overflow. A digit that
    // would pass the limit ends the number: "99999999999" keeps 999999999.
    const int64_t next = value * base + d;
    if (next > limit) {
      break;
    }
    value = next;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

struct VersionPair {
  int32_t Major = 0;
  int32_t Minor = 0;
};

// Only a capital "V" at the very front is dropped, and parts after the second are ignored. Missing
// or unreadable parts stay 0, so "V2" equals "V2.0" and an empty text is 0.0.
VersionPair ReadVersion(std::u16string_view text) {
  if (!text.empty() && text.front() == u'V') {
    text.remove_prefix(1);
  }
  const auto parts = SplitVersion(text);
  VersionPair v;
  if (!parts.empty()) {
    v.Major = ReadNumber(parts[0]);
  }
  if (parts.size() > 1) {
    v.Minor = ReadNumber(parts[1]);
  }
  return v;
}

std::u16string ReplaceAll(std::u16string_view text, std::u16string_view from, std::u16string_view to) {
  std::u16string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::u16string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
}

}  // namespace

// Parts are compared as numbers, not as text: "V2.9" is older than "V2.19", and "V02.19" equals
// "V2.19". The minor part counts only when the major parts are equal.
int32_t CompareVersions(std::u16string_view a, std::u16string_view b) {
  const VersionPair va = ReadVersion(a);
  const VersionPair vb = ReadVersion(b);
  if (va.Major != vb.Major) {
    return va.Major > vb.Major ? 1 : -1;
  }
  if (va.Minor != vb.Minor) {
    return va.Minor > vb.Minor ? 1 : -1;
  }
  return 0;
}

// Brings the major part to two digits: "V.19" becomes "V00.19" and "V2.19" becomes "V02.19".
// "V12.19" has its "." at index 3 and stays as it is.
std::u16string NormalizeVersion(std::u16string_view text) {
  if (text.find(u"V.") == 0) {
    return ReplaceAll(text, u"V.", u"V00.");
  }
  if (text.find(u"V0") == std::u16string_view::npos && text.find(u'.') == 2) {
    return ReplaceAll(text, u"V", u"V0");
  }
  return std::u16string(text);
}

// Drops one leading zero for display: "V02.19" becomes "V2.19" and "V00.19" becomes "V0.19".
// "V0.19" is kept, since its zero is the whole major part.
std::u16string DisplayVersion(std::u16string_view text) {
  if (text.starts_with(u"V0") && text.find(u"V0.") == std::u16string_view::npos) {
    return ReplaceAll(text, u"V0", u"V");
  }
  return std::u16string(text);
}

int32_t FirmwareStatusSlotFor(std::string_view deviceSw, std::u16string_view verUpdate) {
  // CompareVersions gives only -1, 0 or 1, so the default branch is the older device.
  switch (CompareVersions(Widen(deviceSw), verUpdate)) {
    case 0:
      return 23;
    case 1:
      return 24;
    default:
      return 25;
  }
}

// The language is read anew on each call, and the returned text is a copy that a later language
// change does not alter.
std::u16string CapL(const TContext& ctx, int Ix) { return std::u16string(CapL(ctx.LanguageId.load(), Ix)); }

std::u16string Widen(std::string_view text) {
  std::u16string out;
  // Enough for any input, as no UTF-8 sequence gives more UTF-16 units than it has bytes.
  out.reserve(text.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<uint8_t>(text[k]); };
  while (i < text.size()) {
    const uint8_t b0 = byte(i);
    uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    std::size_t need = 0;
    uint32_t minCp = 0;
    if (b0 < 0x80) {
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      need = 1;
      cp = b0 & 0x1Fu;
      // The smallest code point that needs this length; a smaller result is an overlong form and
      // is refused below.
      minCp = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      need = 2;
      cp = b0 & 0x0Fu;
      minCp = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      need = 3;
      cp = b0 & 0x07u;
      minCp = 0x10000;
    } else {
      // A stray continuation byte or an invalid lead byte is replaced on its own, with len left at
      // 1.
      cp = 0xFFFD;
    }
    if (need > 0) {
      std::size_t k = 1;
      for (; k <= need && i + k < text.size() && (byte(i + k) & 0xC0) == 0x80; ++k) {
        cp = (cp << 6) | (byte(i + k) & 0x3Fu);
      }
      if (k <= need) {
        // Broken sequence: one replacement for the bytes that belonged to it.
        cp = 0xFFFD;
        // The byte that broke the sequence is not consumed and is decoded afresh: E2 82 41 gives
        // one U+FFFD and then "A".
        len = k;
      } else {
        len = need + 1;
        // The sequence is complete but its value is not allowed: overlong, above U+10FFFF or a
        // surrogate. C0 80 gives one U+FFFD for both bytes.
        if (cp < minCp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          cp = 0xFFFD;
        }
      }
    }
    if (cp >= 0x10000) {
      // The 20 bits left are split into two halves of ten: U+1F600 leaves 0xF600 and gives D83D
      // DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string Narrow(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Reverses the split in Widen: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra
      // step of i consumes the low half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form, so it becomes U+FFFD.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits: U+20AC gives E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace quentaris
