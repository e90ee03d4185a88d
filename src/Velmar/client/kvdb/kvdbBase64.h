// Standard base64 (RFC 4648: "+" "/", "=" padding, no line breaks) of the cache file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zul/zulErr/zulErr.h"

namespace kvdb {

std::string Base64StdEncode(std::span<const uint8_t> bytes);

// Strict decoding: padding required, no characters outside the alphabet; CR and
// LF are skipped. Error: "illegal base64 data at input byte N".
zulErr::Result<std::vector<uint8_t>> Base64StdDecode(std::string_view text);

}  // namespace kvdb
