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
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0)
    return zulErr::Fail("zlib: invalid header");
  if (flg & 0x20) return zulErr::Fail("zlib: invalid dictionary");

  Stream s;
  int rc = inflateInit(&s.zs);
  if (rc != Z_OK) return zulErr::Fail(ZlibText(rc, s.zs));
  s.live = true;
  std::vector<uint8_t> out(std::max<size_t>(64, std::min<size_t>(stream.size() * 4, 1u << 20)));
  size_t produced = 0, consumed = 0;
  for (;;) {
    const uInt chunkIn = static_cast<uInt>(std::min<size_t>(stream.size() - consumed, 1u << 30));
    s.zs.next_in = const_cast<Bytef*>(stream.data() + consumed);
    s.zs.avail_in = chunkIn;
    if (produced == out.size()) out.resize(out.size() * 2);
    s.zs.next_out = out.data() + produced;
    const uInt room = static_cast<uInt>(std::min<size_t>(out.size() - produced, 1u << 30));
    s.zs.avail_out = room;
    rc = inflate(&s.zs, Z_NO_FLUSH);
    consumed += chunkIn - s.zs.avail_in;
    produced += room - s.zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_DATA_ERROR) {
      if (s.zs.msg && std::strcmp(s.zs.msg, "incorrect data check") == 0)
        return zulErr::Fail("zlib: invalid checksum");
      return zulErr::Fail("flate: corrupt input before offset " + std::to_string(consumed));
    }
    if (rc == Z_MEM_ERROR) return zulErr::Fail(ZlibText(rc, s.zs));
    if (rc == Z_NEED_DICT) return zulErr::Fail("zlib: invalid dictionary");
    // Z_OK or Z_BUF_ERROR: either more room is needed or the input ran out.
    if (s.zs.avail_out != 0 && consumed == stream.size()) return zulErr::Fail("unexpected EOF");
  }
  out.resize(produced);
  return out;
}

}  // namespace zulCompress
