#include "zul/zulIpToCountry/buildData.h"

#include "zul/zulBinary/zulBinary.h"

#include <algorithm>
#include <bit>

namespace zulIpToCountry {
namespace {

std::string ipText(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

}  // namespace

std::vector<std::string> RangeToCidrs(uint32_t first, uint32_t last) {
  std::vector<std::string> out;
  uint64_t a = first;
  // end is exclusive and 64-bit, so last = UINT32_MAX gives 2^32 and the loop still ends.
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

// Built once on first call; the span points into this static vector, so it stays valid for the
// life of the program.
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
  // Extends the previous range when it has the same code and ends right before first, so pieces
  // cut at block edges join again.
  auto push = [&](uint32_t first, uint32_t last, const std::string& code) {
    if (!out.empty() && out.back().code == code && uint64_t(out.back().last) + 1 == first)
      out.back().last = last;
    else
      out.push_back(V4Range{first, last, code});
  };
  auto reserved = ReservedV4();
  // b only moves forward, since both the input and the reserved blocks ascend, so the scan is
  // linear.
  size_t b = 0;
  for (const auto& r : ranges) {
    // 64-bit, because at = end + 1 can reach 2^32 after the last range.
    uint64_t at = r.first;
    while (at <= r.last) {
      while (b < reserved.size() && reserved[b].last < at) ++b;
      // No reserved block meets the rest of r, so the rest keeps r's code.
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
  // Left-out addresses are turned into /24 numbers and sorted, so holdsPinned can binary-search
  // them and the merge below can walk them in order.
  std::vector<uint32_t> pinned;
  for (uint32_t a : leaveOut) pinned.push_back(a >> 8);
  std::sort(pinned.begin(), pinned.end());
  auto holdsPinned = [&](const Block24Run& r) {
    auto it = std::lower_bound(pinned.begin(), pinned.end(), r.first);
    return it != pinned.end() && *it < r.end;
  };
  std::vector<Block24Run> runs;
  // Merges runs that overlap or touch (end >= first) and drops empty ones; this needs runs to
  // arrive in ascending order.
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
    // Neighbouring ranges of the country are joined before rounding, so a /24 split across two
    // ranges still counts as whole.
    uint64_t first = ranges[i].first, last = ranges[i].last;
    for (++i; i < ranges.size() && ranges[i].code == country && ranges[i].first == last + 1; ++i)
      last = ranges[i].last;
    Block24Run r{uint32_t((first + 255) >> 8), uint32_t((last + 1) >> 8)};
    if (r.first < r.end && (r.end - r.first >= shortRun || holdsPinned(r))) add(r);
  }
  std::vector<Block24Run> withPinned;
  // Second pass: the pinned /24s are merged in ascending order between the kept runs, because add
  // needs ascending input. A pinned /24 outside the country becomes a run of one.
  std::swap(runs, withPinned);
  size_t p = 0;
  for (const Block24Run& r : withPinned) {
    for (; p < pinned.size() && pinned[p] < r.first; ++p) add({pinned[p], pinned[p] + 1});
    add(r);
  }
  // Pinned /24s above the last run.
  for (; p < pinned.size(); ++p) add({pinned[p], pinned[p] + 1});
  return runs;
}

std::vector<std::string> RouteNetworksOutside(std::span<const V4Range> ranges,
                                              std::string_view country,
                                              std::span<const uint32_t> leaveOut,
                                              uint32_t shortRun) {
  std::vector<std::string> out;
  // Emits the /24 numbers [firstBlock, endBlock) as addresses. endBlock can be 2^24, which gives
  // last address 2^32 - 1.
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
  // The gap after the last inside run, up to the top of the space.
  emit(from, uint64_t(1) << 24);
  return out;
}

std::string CppTextConstant(std::string_view ns, std::string_view name, std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 256);
  out += "// Generated at build time by countryDataTool; not edited by hand.\n";
  out += "#include <cstddef>\n\nnamespace " + std::string(ns) + " {\n\n";
  // The extern declarations before the definitions give the const objects external linkage, so
  // other files can refer to them.
  out += "extern const char " + std::string(name) + "[];\n";
  out += "extern const size_t " + std::string(name) + "Size;\n";
  out += "const char " + std::string(name) + "[] =\n";
  // Lines of at most 4096 source characters; only printable ASCII stays bare.
  size_t line = 0;
  out += "\"";
  for (char c : text) {
    // Long text is cut into adjacent literals, which the compiler concatenates; the count is of
    // input characters.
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
      out += "\\x";
      zulBinary::AppendHexByte(out, uint8_t(c));
      out += "\"\"";  // ends the hex escape before a following hex digit
    } else {
      out += c;
    }
    ++line;
  }
  out += "\";\n";
  // The size is that of the unescaped text, without the terminating NUL.
  out += "const size_t " + std::string(name) + "Size = " + std::to_string(text.size()) + ";\n";
  out += "\n}  // namespace " + std::string(ns) + "\n";
  return out;
}

}  // namespace zulIpToCountry
