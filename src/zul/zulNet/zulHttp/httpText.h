// Text helpers shared by the URL, header and multipart parsers of this
// package (not part of its interface).
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "zul/zulBinary/zulBinary.h"

namespace zulHttp {

// A text in double quotes with unprintable bytes as \xNN, for error messages.
inline std::string QuoteForError(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      zulBinary::AppendHexByte(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace zulHttp
