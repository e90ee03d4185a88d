/*
 * Runs zlib's deflate and inflate over whole in-memory buffers. DeflateAll and InflateAll feed
 * input and output in pieces of at most 1 GiB so each fits zlib's counters, and they grow the
 * output vector as it fills. The public gzip functions only choose settings and turn InflateAll's
 * outcome into messages. A Stream's `live` is set only after a successful init, so its destructor
 * ends only started states.
 */
#include <algorithm>
#include <limits>

#include "zul/zulCompress/zlibStream.h"
#include "zul/zulCompress/zulCompress.h"

namespace zulCompress {
namespace detail {

zulErr::Result<std::vector<uint8_t>> DeflateAll(std::span<const uint8_t> bytes,
                                                const DeflateSettings& settings, const char* who) {
  Stream s;
  s.deflating = true;
  int rc = deflateInit2(&s.zs, settings.level, Z_DEFLATED, settings.windowBits, settings.memLevel,
                        Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return zulErr::Fail(std::string(who) + " " + ZlibText(rc, s.zs));
  s.live = true;
  std::string name;  // zlib reads the header's name while deflating
  gz_header header{};
  if (settings.gzipName) {
    name = settings.gzipName;
    header.name = reinterpret_cast<Bytef*>(name.data());
    header.os = 3;  // Unix, whatever the build machine
    deflateSetHeader(&s.zs, &header);
  }
  // deflateBound is the worst-case size for the input, plus room for the stored name; the min
  // keeps the length within uLong, which may be narrower than size_t.
  std::vector<uint8_t> out(
      deflateBound(&s.zs, static_cast<uLong>(
                              std::min<size_t>(bytes.size(), std::numeric_limits<uLong>::max()))) +
      name.size() + 64);
  s.zs.next_in = const_cast<Bytef*>(bytes.data());
  size_t inLeft = bytes.size();
  size_t produced = 0;
  for (;;) {
    const uInt chunkIn = static_cast<uInt>(std::min<size_t>(inLeft, 1u << 30));
    s.zs.avail_in = chunkIn;
    if (produced == out.size()) out.resize(out.size() * 2 + 64);
    s.zs.next_out = out.data() + produced;
    const uInt room = static_cast<uInt>(std::min<size_t>(out.size() - produced, 1u << 30));
    s.zs.avail_out = room;
    // Z_FINISH is asked only once the rest of the input fits in this piece; earlier pieces use
    // Z_NO_FLUSH so the stream is not ended early.
    const int flush = inLeft == chunkIn ? Z_FINISH : Z_NO_FLUSH;
    rc = deflate(&s.zs, flush);
    inLeft -= chunkIn - s.zs.avail_in;
    produced += room - s.zs.avail_out;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only means no progress was possible with the room given; the loop goes on and
    // enlarges the output once it is full.
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      return zulErr::Fail(std::string(who) + " " + ZlibText(rc, s.zs));
  }
  out.resize(produced);
  return out;
}

Inflated InflateAll(Stream& s, std::span<const uint8_t> in, size_t firstRoom, size_t maxSize) {
  Inflated r;
  // The growth check runs at the loop's top, so a stream that ends with the output exactly at
  // maxSize returns Z_STREAM_END before tooLarge can be set.
  r.out.resize(std::min(firstRoom, maxSize));
  size_t produced = 0;
  for (;;) {
    if (produced == r.out.size()) {
      if (r.out.size() >= maxSize) {
        r.tooLarge = true;
        break;
      }
      // Doubling stops at maxSize: with maxSize 5000, a 4096-byte buffer grows to 5000, not 8192.
      r.out.resize(r.out.size() > maxSize / 2 ? maxSize : r.out.size() * 2);
    }
    const uInt chunkIn = static_cast<uInt>(std::min<size_t>(in.size() - r.consumed, 1u << 30));
    s.zs.next_in = const_cast<Bytef*>(in.data() + r.consumed);
    s.zs.avail_in = chunkIn;
    s.zs.next_out = r.out.data() + produced;
    const uInt room = static_cast<uInt>(std::min<size_t>(r.out.size() - produced, 1u << 30));
    s.zs.avail_out = room;
    r.rc = inflate(&s.zs, Z_NO_FLUSH);
    r.consumed += chunkIn - s.zs.avail_in;
    produced += room - s.zs.avail_out;
    if (r.rc != Z_OK && r.rc != Z_BUF_ERROR) break;  // the end, or an error
    // Output room left over but no input left: the stream is cut short.
    if (produced < r.out.size() && r.consumed == in.size()) {
      r.cutShort = true;
      break;
    }
  }
  r.out.resize(produced);
  return r;
}

}  // namespace detail

zulErr::Result<std::vector<uint8_t>> GzipCompressFile(std::span<const uint8_t> bytes,
                                                      std::string_view storedName) {
  // Copied into a std::string so DeflateAll gets a null-terminated name that lives until
  // DeflateAll returns.
  const std::string name(storedName);
  return detail::DeflateAll(bytes, {Z_BEST_COMPRESSION, detail::kGzipWindow, 9, name.c_str()},
                            "gzip:");
}

zulErr::Result<std::vector<uint8_t>> GzipUnCompress(std::span<const uint8_t> gz, size_t maxSize) {
  using detail::ZlibText;
  detail::Stream s;
  int rc = inflateInit2(&s.zs, detail::kGzipWindow);
  if (rc != Z_OK) return zulErr::Fail("gunzip: " + ZlibText(rc, s.zs));
  s.live = true;
  auto r = detail::InflateAll(
      s, gz, std::max<size_t>(std::min<size_t>(gz.size(), 1u << 28) * 2, 4096), maxSize);
  if (r.tooLarge)
    return zulErr::Fail("gunzip: contents larger than " + std::to_string(maxSize) + " bytes");
  if (r.cutShort) return zulErr::Fail("gunzip: unexpected EOF");
  if (r.rc != Z_STREAM_END) return zulErr::Fail("gunzip: " + ZlibText(r.rc, s.zs));
  return std::move(r.out);
}

}  // namespace zulCompress
