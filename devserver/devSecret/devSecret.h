// Random values, keyed digests and comparisons for the devserver's secrets.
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

namespace devSecret {

using Key = std::array<uint8_t, 32>;

// Bytes from the cryptographic random source; raises when it fails.
std::vector<uint8_t> MustRandomBytes(size_t count);
// `count` random bytes written as lowercase hexadecimal (2 * count characters).
std::string MustRandomHex(size_t count);

// HMAC-SHA-256 of `message` under `key`, as 64 lowercase hexadecimal characters.
std::string HmacSha256Hex(const Key& key, std::string_view message);

// Compares two texts in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Reads the 32-byte key stored in `path`, or makes a new random one and stores it
// readable by the owner only. Two processes starting at once agree on one key.
zulErr::Result<Key> LoadOrCreateKeyFile(const std::filesystem::path& path);

}  // namespace devSecret
