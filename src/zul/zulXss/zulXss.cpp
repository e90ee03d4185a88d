/*
 * Implements the template escapers. H replaces the five markup characters with entities and NUL
 * with U+FFFD. Urlv percent-encodes every byte outside letters, digits, '-', '.' and '_'.
 * AppendJson serialises a JSON value recursively into a caller's string, and Jsonv is AppendJson
 * into a fresh string. Strings and object keys both go through zulJson::AppendQuoted, while
 * numbers are written by the library or by std::to_string.
 */
#include "zul/zulXss/zulXss.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "zul/zulErr/zulErr.h"
#include "zul/zulJson/zulJson.h"

namespace zulXss {

std::string H(std::string_view s) {
  std::string out;
  // The extra eighth leaves room for some escapes before the string regrows; it is only a capacity
  // hint.
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        // NUL becomes the three UTF-8 bytes of U+FFFD.
        out += "\xEF\xBF\xBD";
        break;  // U+FFFD
      default:
        out += c;
    }
  }
  return out;
}

std::string Urlv(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Iterating as unsigned char keeps bytes of 0x80 and above positive, so c >> 4 indexes kHex
  // within 0..15. For example, the first byte of "中", 0xE4, becomes "%E4".
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_';
    // Every other byte, '~' included, is encoded, always with uppercase hex.
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void AppendJson(std::string& out, const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null:
    // A discarded value, as left by a failed non-throwing parse, is written as null.
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case T::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case T::number_float: {
      double d = v.get<double>();
      // JSON has no literal for NaN or the infinities, so these stop with a panic instead of
      // producing invalid text.
      if (std::isnan(d)) zulErr::Panic("json: unsupported value: NaN");
      if (std::isinf(d))
        zulErr::Panic(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      // Finite floats use the library's own formatting; for example, 1.5 is written as "1.5".
      out += v.dump();
      return;
    }
    case T::string:
      zulJson::AppendQuoted(out, v.get_ref<const std::string&>());
      return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        AppendJson(out, e);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      // items() walks an ordered_json object in insertion order, which is what keeps the caller's
      // key order.
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        zulJson::AppendQuoted(out, k);
        out += ':';
        AppendJson(out, e);
      }
      out += '}';
      return;
    }
    case T::binary:
      zulErr::Panic("json: unsupported value: binary");
  }
}

std::string Jsonv(const nlohmann::ordered_json& v) {
  std::string out;
  AppendJson(out, v);
  return out;
}

}  // namespace zulXss
