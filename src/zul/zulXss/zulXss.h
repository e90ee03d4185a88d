// Escaping functions of the page templates. Every value written into a page goes
// through one of them:
//   H     - HTML text and attribute values
//   Urlv  - one URL component (query value, path element)
//   Jsonv - a JSON value inside an inline script; "<", ">", "&", U+2028 and
//           U+2029 are escaped so the text can never end the script element.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

namespace zulXss {

std::string H(std::string_view s);
std::string Urlv(std::string_view s);

// The default text form of a non-text value: integers in decimal, true/false,
// floating-point numbers in their shortest exact form.
template <class T>
requires(std::is_arithmetic_v<T> && !std::same_as<T, char>) std::string DefaultText(T v) {
  if constexpr (std::same_as<T, bool>) {
    return v ? "true" : "false";
  } else {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  }
}
template <class T>
requires(std::is_arithmetic_v<T> && !std::same_as<T, char>) std::string H(T v) {
  return H(DefaultText(v));
}
template <class T>
requires(std::is_arithmetic_v<T> && !std::same_as<T, char>) std::string Urlv(T v) {
  return Urlv(DefaultText(v));
}

// The JSON encoding of a value, strings quoted HTML-safe. Objects keep their
// key order (an nlohmann::json converts with its keys sorted). Raises
// "json: unsupported value: <v>" for NaN and infinities, and for binary values.
std::string Jsonv(const nlohmann::ordered_json& v);

// Appends the encoding of v to out (same rules as Jsonv).
void AppendJson(std::string& out, const nlohmann::ordered_json& v);

}  // namespace zulXss
