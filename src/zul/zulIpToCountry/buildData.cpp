#include "zul/zulIpToCountry/buildData.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>

namespace zulIpToCountry {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

zulErr::Result<std::vector<uint8_t>> illegal(size_t at) {
  return zulErr::Fail("illegal base64 data at input byte " + std::to_string(at));
}

std::string zlibText(std::string_view op, int code, const z_stream& zs) {
  std::string text = std::string(op) + ": zlib error " + std::to_string(code);
  if (zs.msg) text += std::string(": ") + zs.msg;
  return text;
}

std::string ipText(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8 | b[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = b.size() - i) {
    uint32_t v = uint32_t{b[i]} << 16 | (rest == 2 ? uint32_t{b[i + 1]} << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

zulErr::Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return illegal(text.size() / 4 * 4);
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      int8_t d = kDecode[static_cast<uint8_t>(text[i + k])];
      if (d < 0) return illegal(i + k);
      v = v << 6 | uint32_t(d);
    }
    v <<= 6 * pad;
    out.push_back(uint8_t(v >> 16));
    if (pad < 2) out.push_back(uint8_t(v >> 8));
    if (pad < 1) out.push_back(uint8_t(v));
  }
  return out;
}

zulErr::Result<std::vector<uint8_t>> GzipCompress(std::span<const uint8_t> bytes,
                                                  std::string_view storedName) {
  z_stream zs{};
  int rc = deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return zulErr::Fail(zlibText("gzip", rc, zs));
  std::string name(storedName);
  gz_header header{};
  header.name = reinterpret_cast<Bytef*>(name.data());
  header.os = 3;  // Unix, whatever the build machine
  deflateSetHeader(&zs, &header);
  std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(bytes.size())) + name.size() + 64);
  zs.next_in = const_cast<Bytef*>(bytes.data());
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&zs, Z_FINISH);
  size_t produced = out.size() - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return zulErr::Fail(zlibText("gzip", rc, zs));
  out.resize(produced);
  return out;
}

zulErr::Result<std::vector<uint8_t>> GzipDecompress(std::span<const uint8_t> gz, size_t maxSize) {
  z_stream zs{};
  int rc = inflateInit2(&zs, 15 + 16);
  if (rc != Z_OK) return zulErr::Fail(zlibText("gunzip", rc, zs));
  std::vector<uint8_t> out(std::min<size_t>(std::max<size_t>(gz.size() * 2, 4096), maxSize));
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= maxSize) {
        inflateEnd(&zs);
        return zulErr::Fail("gunzip: contents larger than " + std::to_string(maxSize) + " bytes");
      }
      out.resize(std::min(out.size() * 2, maxSize));
    }
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    rc = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return zulErr::Fail("gunzip: unexpected EOF");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string text = zlibText("gunzip", rc, zs);
      inflateEnd(&zs);
      return zulErr::Fail(text);
    }
  }
  inflateEnd(&zs);
  out.resize(produced);
  return out;
}

std::vector<std::string> RangeToCidrs(uint32_t first, uint32_t last) {
  std::vector<std::string> out;
  uint64_t a = first;
  const uint64_t end = uint64_t(last) + 1;
  while (a < end) {
    // The largest block that starts at a (alignment) and fits before end.
    int bits = a == 0 ? 32 : std::countr_zero(uint32_t(a));
    while (bits > 0 && a + (uint64_t(1) << bits) > end) --bits;
    out.push_back(ipText(uint32_t(a)) + "/" + std::to_string(32 - bits));
    a += uint64_t(1) << bits;
  }
  return out;
}

std::span<const V4Range> ReservedV4() {
  static const std::vector<V4Range> blocks = [] {
    const std::pair<uint32_t, int> nets[] = {
        {0x00000000, 8},   // 0.0.0.0/8 "this network"
        {0x0a000000, 8},   // 10.0.0.0/8 private
        {0x64400000, 10},  // 100.64.0.0/10 shared address space
        {0x7f000000, 8},   // 127.0.0.0/8 loopback
        {0xa9fe0000, 16},  // 169.254.0.0/16 link-local
        {0xac100000, 12},  // 172.16.0.0/12 private
        {0xc0000000, 24},  // 192.0.0.0/24 protocol assignments
        {0xc0000200, 24},  // 192.0.2.0/24 documentation
        {0xc0a80000, 16},  // 192.168.0.0/16 private
        {0xc6120000, 15},  // 198.18.0.0/15 benchmarking
        {0xc6336400, 24},  // 198.51.100.0/24 documentation
        {0xcb007100, 24},  // 203.0.113.0/24 documentation
        {0xe0000000, 4},   // 224.0.0.0/4 multicast
        {0xf0000000, 4},   // 240.0.0.0/4 reserved, broadcast
    };
    std::vector<V4Range> out;
    for (auto [net, prefix] : nets)
      out.push_back(V4Range{net, net + uint32_t((uint64_t(1) << (32 - prefix)) - 1), ""});
    return out;
  }();
  return blocks;
}

std::vector<V4Range> WithReservedBlank(std::span<const V4Range> ranges) {
  std::vector<V4Range> out;
  auto push = [&](uint32_t first, uint32_t last, const std::string& code) {
    if (!out.empty() && out.back().code == code && uint64_t(out.back().last) + 1 == first)
      out.back().last = last;
    else
      out.push_back(V4Range{first, last, code});
  };
  auto reserved = ReservedV4();
  size_t b = 0;
  for (const auto& r : ranges) {
    uint64_t at = r.first;
    while (at <= r.last) {
      while (b < reserved.size() && reserved[b].last < at) ++b;
      if (b == reserved.size() || reserved[b].first > r.last) {
        push(uint32_t(at), r.last, r.code);
        break;
      }
      const V4Range& blk = reserved[b];
      if (blk.first > at) {
        push(uint32_t(at), blk.first - 1, r.code);
        at = blk.first;
      }
      uint32_t end = std::min(blk.last, r.last);
      push(uint32_t(at), end, std::string());
      at = uint64_t(end) + 1;
    }
  }
  return out;
}

std::vector<Block24Run> Blocks24Inside(std::span<const V4Range> ranges, std::string_view country,
                                       std::span<const uint32_t> leaveOut, uint32_t shortRun) {
  std::vector<uint32_t> pinned;
  for (uint32_t a : leaveOut) pinned.push_back(a >> 8);
  std::sort(pinned.begin(), pinned.end());
  auto holdsPinned = [&](const Block24Run& r) {
    auto it = std::lower_bound(pinned.begin(), pinned.end(), r.first);
    return it != pinned.end() && *it < r.end;
  };
  std::vector<Block24Run> runs;
  auto add = [&](Block24Run r) {
    if (r.first >= r.end) return;
    if (!runs.empty() && runs.back().end >= r.first)
      runs.back().end = std::max(runs.back().end, r.end);
    else
      runs.push_back(r);
  };
  // Each stretch of the country's addresses (neighbouring ranges joined) holds
  // the whole /24s from its first /24 boundary to its last; the addresses
  // between two stretches spoil the /24s they touch, so stretches give
  // separate runs.
  for (size_t i = 0; i < ranges.size();) {
    if (ranges[i].code != country) {
      ++i;
      continue;
    }
    uint64_t first = ranges[i].first, last = ranges[i].last;
    for (++i; i < ranges.size() && ranges[i].code == country && ranges[i].first == last + 1; ++i)
      last = ranges[i].last;
    Block24Run r{uint32_t((first + 255) >> 8), uint32_t((last + 1) >> 8)};
    if (r.first < r.end && (r.end - r.first >= shortRun || holdsPinned(r))) add(r);
  }
  std::vector<Block24Run> withPinned;
  std::swap(runs, withPinned);
  size_t p = 0;
  for (const Block24Run& r : withPinned) {
    for (; p < pinned.size() && pinned[p] < r.first; ++p) add({pinned[p], pinned[p] + 1});
    add(r);
  }
  for (; p < pinned.size(); ++p) add({pinned[p], pinned[p] + 1});
  return runs;
}

std::vector<std::string> RouteNetworksOutside(std::span<const V4Range> ranges,
                                              std::string_view country,
                                              std::span<const uint32_t> leaveOut,
                                              uint32_t shortRun) {
  std::vector<std::string> out;
  auto emit = [&](uint64_t firstBlock, uint64_t endBlock) {
    if (firstBlock >= endBlock) return;
    for (auto& c : RangeToCidrs(uint32_t(firstBlock << 8), uint32_t((endBlock << 8) - 1)))
      out.push_back(std::move(c));
  };
  uint64_t from = 0;
  for (const Block24Run& r : Blocks24Inside(ranges, country, leaveOut, shortRun)) {
    emit(from, r.first);
    from = r.end;
  }
  emit(from, uint64_t(1) << 24);
  return out;
}

std::string CppTextConstant(std::string_view ns, std::string_view name, std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 256);
  out += "// Generated at build time by countryDataTool; not edited by hand.\n";
  out += "#include <cstddef>\n\nnamespace " + std::string(ns) + " {\n\n";
  out += "extern const char " + std::string(name) + "[];\n";
  out += "extern const size_t " + std::string(name) + "Size;\n";
  out += "const char " + std::string(name) + "[] =\n";
  // Lines of at most 4096 source characters; only printable ASCII stays bare.
  size_t line = 0;
  out += "\"";
  for (char c : text) {
    if (line >= 4096) {
      out += "\"\n\"";
      line = 0;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c < 0x20 || c > 0x7e) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[(uint8_t(c) >> 4) & 15];
      out += kHex[uint8_t(c) & 15];
      out += "\"\"";  // ends the hex escape before a following hex digit
    } else {
      out += c;
    }
    ++line;
  }
  out += "\";\n";
  out += "const size_t " + std::string(name) + "Size = " + std::to_string(text.size()) + ";\n";
  out += "\n}  // namespace " + std::string(ns) + "\n";
  return out;
}

}  // namespace zulIpToCountry
