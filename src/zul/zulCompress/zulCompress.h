// zlib streams (RFC 1950) and gzip files (RFC 1952) of byte strings, in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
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

// One gzip member at the default level, with no name and no time stamp (HTTP
// bodies). Raises only when zlib itself fails.
std::vector<uint8_t> GzipMustCompress(std::span<const uint8_t> bytes);

// One gzip member at the best level, storing `storedName` and the Unix system
// code whatever the build machine, so that the same input always gives the
// same file (data files made at build time). Fails only when zlib fails:
// "gzip: zlib error CODE: MESSAGE".
zulErr::Result<std::vector<uint8_t>> GzipCompressFile(std::span<const uint8_t> bytes,
                                                      std::string_view storedName);

// The contents of one gzip member; bytes after it are ignored. Errors:
// "gunzip: unexpected EOF" (cut short), "gunzip: contents larger than N bytes",
// "gunzip: zlib error CODE: MESSAGE" (not gzip, damaged, wrong checksum).
zulErr::Result<std::vector<uint8_t>> GzipUnCompress(
    std::span<const uint8_t> gz, size_t maxSize = std::numeric_limits<size_t>::max());

}  // namespace zulCompress
