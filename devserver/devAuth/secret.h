// The server secret, keyed digests and comparisons of the account service.
// Pure functions over OpenSSL; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zul/zulErr/zulErr.h"

namespace devAuth {

using Key = std::array<uint8_t, 32>;

// HMAC-SHA-256 of `message` under `key`, as 64 lowercase hexadecimal characters.
std::string HmacSha256Hex(const Key& key, std::string_view message);

// Compares two texts in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Reads the 32-byte key stored in `path`, or makes a new random one and stores it
// readable by the owner only. Two processes starting at once agree on one key.
zulErr::Result<Key> LoadOrCreateKeyFile(const std::filesystem::path& path);

}  // namespace devAuth
