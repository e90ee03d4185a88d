/*
 * Builds zlib and gzip compression on DeflateAll at zlib's default level, raising through
 * zulErr::Must when zlib fails. Zlib streams are read by checking the two-byte header here, then
 * handing the bytes to InflateAll with no size limit. The zlib code InflateAll ends with is mapped
 * to this package's error messages.
 */
#include "zul/zulCompress/zulCompress.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "zul/zulCompress/zlibStream.h"

namespace zulCompress {
using detail::kGzipWindow;
using detail::kZlibWindow;
using detail::Stream;
using detail::ZlibText;

std::vector<uint8_t> ZlibMustCompress(std::span<const uint8_t> bytes) {
  return zulErr::Must(detail::DeflateAll(bytes, {Z_DEFAULT_COMPRESSION, kZlibWindow, 8},
                                         "[zulCompress.ZlibMustCompress]"));
}

std::vector<uint8_t> GzipMustCompress(std::span<const uint8_t> bytes) {
  return zulErr::Must(detail::DeflateAll(bytes, {Z_DEFAULT_COMPRESSION, kGzipWindow, 8},
                                         "[zulCompress.GzipMustCompress]"));
}

zulErr::Result<std::vector<uint8_t>> ZlibUnCompress(std::span<const uint8_t> stream) {
  // A zlib header is two bytes: method 8 (deflate), window up to 32 KiB, and a check
  // value that makes it a multiple of 31; no preset dictionary.
  if (stream.size() < 2) return zulErr::Fail("unexpected EOF");
  const unsigned cmf = stream[0], flg = stream[1];
  // For example 0x78 0x9c passes: method 8 in the low nibble, 7 in the high one, and 0x789c is
  // 30876, which is 31 × 996.
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0)
    return zulErr::Fail("zlib: invalid header");
  if (flg & 0x20) return zulErr::Fail("zlib: invalid dictionary");

  Stream s;
  int rc = inflateInit(&s.zs);
  if (rc != Z_OK) return zulErr::Fail(ZlibText(rc, s.zs));
  s.live = true;
  // The first output room is four times the input, at least 64 bytes and at most 1 MiB; a 13-byte
  // stream starts with 64.
  auto r = detail::InflateAll(s, stream,
                              std::max<size_t>(64, std::min<size_t>(stream.size() * 4, 1u << 20)),
                              std::numeric_limits<size_t>::max());
  if (r.cutShort) return zulErr::Fail("unexpected EOF");
  switch (r.rc) {
    case Z_STREAM_END:
      return std::move(r.out);
    case Z_DATA_ERROR:
      // zlib reports a bad Adler-32 trailer as a data error with this message, the only
      // Z_DATA_ERROR told apart from plain corruption.
      if (s.zs.msg && std::strcmp(s.zs.msg, "incorrect data check") == 0)
        return zulErr::Fail("zlib: invalid checksum");
      return zulErr::Fail("flate: corrupt input before offset " + std::to_string(r.consumed));
    case Z_NEED_DICT:
      return zulErr::Fail("zlib: invalid dictionary");
    default:
      return zulErr::Fail(ZlibText(r.rc, s.zs));
  }
}

}  // namespace zulCompress
