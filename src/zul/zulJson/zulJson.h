// JSON text helpers shared by the log, the cache file and the pages: strings are
// quoted the way the service's other programs quote them (HTML-safe).
#pragma once

#include <string>
#include <string_view>

namespace zulJson {

// Appends s as a JSON string literal: quotes, backslash escapes, control
// characters as \u00XX, the characters < > & as \u003c \u003e \u0026, U+2028 and
// U+2029 escaped, and every byte that is not valid UTF-8 as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

std::string Quote(std::string_view s);

}  // namespace zulJson
