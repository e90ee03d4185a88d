/*
 * Converts text between UTF-8 and wide strings without ever failing. decodeUtf8 reads one code
 * point at a time and turns any malformed sequence into U+FFFD; encodeUtf8 writes a code point
 * back as one to four bytes. Widen splits decoded points above U+FFFF into UTF-16 surrogate pairs
 * where wchar_t has 16 bits, and Narrow joins such pairs again before encoding.
 */
#include "zul/zulSys/zulSys.h"

namespace zulSys {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The next code point of s at i (advancing i); U+FFFD for a byte that does not
// start a well-formed sequence (overlong forms and surrogates included).
char32_t decodeUtf8(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  int extra;
  char32_t cp;
  char32_t min;
  if ((b & 0xE0) == 0xC0) {
    // The lead byte's low bits start the code point, and min is the smallest value this length may
    // carry, so an overlong form is rejected after the loop.
    extra = 1, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3, cp = b & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  for (int k = 0; k < extra; ++k) {
    // A missing or non-continuation byte ends the sequence here without advancing i, so the next
    // call decodes that byte afresh.
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

void encodeUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::wstring Widen(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = decodeUtf8(utf8, i);
    if constexpr (sizeof(wchar_t) == 2) {
      if (cp >= 0x10000) {
        // Example: U+1F600 less 0x10000 is 0xF600, which gives the high unit 0xD83D and the low
        // unit 0xDE00.
        cp -= 0x10000;
        out += static_cast<wchar_t>(0xD800 + (cp >> 10));
        out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        continue;
      }
    }
    out += static_cast<wchar_t>(cp);
  }
  return out;
}

std::string Narrow(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    auto cp = static_cast<char32_t>(wide[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      // Only the 16 bits of the unit are kept, whatever the sign of wchar_t.
      cp &= 0xFFFF;
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size()) {
        auto low = static_cast<char32_t>(wide[i + 1]) & 0xFFFF;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          encodeUtf8(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00), out);
          ++i;
          continue;
        }
      }
    }
    // A lone surrogate, or a UTF-32 value past U+10FFFF, becomes U+FFFD instead of being encoded.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
    encodeUtf8(cp, out);
  }
  return out;
}

}  // namespace zulSys
