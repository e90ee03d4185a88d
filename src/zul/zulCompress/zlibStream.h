// The zlib pieces shared by the package's sources. Nothing here raises: the
// build-time data tool compiles the gzip source without the rest of zulErr.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zul/zulErr/zulErr.h"

namespace zulCompress::detail {

// windowBits of deflateInit2/inflateInit2: 15 is a 32 KiB window; +16 asks
// for the gzip wrapper instead of the zlib one.
inline constexpr int kZlibWindow = 15;
inline constexpr int kGzipWindow = 15 + 16;

inline std::string ZlibText(int code, const z_stream& zs) {
  std::string text = "zlib error " + std::to_string(code);
  if (zs.msg) text += std::string(": ") + zs.msg;
  return text;
}

// Owns an inflate or deflate state; ends it once.
struct Stream {
  z_stream zs{};
  bool deflating = false;
  bool live = false;
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (!live) return;
    if (deflating)
      deflateEnd(&zs);
    else
      inflateEnd(&zs);
  }
};

struct DeflateSettings {
  int level;
  int windowBits;
  int memLevel;
  // Gzip only: the stored file name, with the Unix system code (a file that
  // is the same on every build machine). Null: no name, zlib's system code.
  const char* gzipName = nullptr;
};

// All of bytes deflated, in pieces that fit zlib's 32-bit counters. Errors
// name `who` and zlib's code (out of memory only).
zulErr::Result<std::vector<uint8_t>> DeflateAll(std::span<const uint8_t> bytes,
                                                const DeflateSettings& settings, const char* who);

// How inflating a whole input ended.
struct Inflated {
  std::vector<uint8_t> out;  // what came out, in any case
  int rc = Z_OK;             // Z_STREAM_END: the stream ended properly
  size_t consumed = 0;       // input bytes taken
  bool cutShort = false;     // the input ended before the stream did
  bool tooLarge = false;     // the output would pass maxSize
};

// Inflates `in` with the state `s` (already initialised), starting with
// `firstRoom` bytes of output and doubling up to `maxSize`.
Inflated InflateAll(Stream& s, std::span<const uint8_t> in, size_t firstRoom, size_t maxSize);

}  // namespace zulCompress::detail
