// zlib streams (RFC 1950) of byte strings, in memory.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zul/zulErr/zulErr.h"

namespace zulCompress {

// The zlib stream of `bytes` at the default level. Raises only when zlib itself
// fails (out of memory); never on any input.
std::vector<uint8_t> ZlibMustCompress(std::span<const uint8_t> bytes);

// Inflates one zlib stream; bytes after the end of the stream are ignored.
// Errors: "zlib: invalid header", "zlib: invalid checksum",
// "flate: corrupt input before offset N", "unexpected EOF" (stream cut short).
zulErr::Result<std::vector<uint8_t>> ZlibUnCompress(std::span<const uint8_t> stream);

}  // namespace zulCompress
