// The pieces that turn the country database into the data compiled into the
// program, and back: base64 text of a gzip file, the networks outside one
// country, and the C++ source that holds a text constant.
//
// Used at run time (unpacking) and by the build-time data tool (packing), which
// is compiled for the build machine: only the standard library, zlib, the
// header-only part of zulErr and the base64 and gzip sources of zulBinary and
// zulCompress.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zul/zulErr/zulErr.h"
#include "zul/zulIpToCountry/mmdb.h"

namespace zulIpToCountry {

// The special-purpose IPv4 blocks that belong to no country: "this network",
// private, shared, loopback, link-local, documentation, benchmarking,
// multicast and reserved space. Ascending, non-overlapping, [first, last].
std::span<const V4Range> ReservedV4();

// `ranges` (covering the whole space in order) with the reserved blocks given
// the empty code, neighbours of one code merged. Some registry-derived
// databases place private blocks in a country; the program never does.
std::vector<V4Range> WithReservedBlank(std::span<const V4Range> ranges);

// The values of the not-China list's rule (written out in countryDataTool.cpp):
// the two Chinese public resolvers whose /24s stay out of the list, and the
// length below which a run of China /24s is taken into the list.
inline constexpr uint32_t kNotChinaLeftOut[] = {
    114u << 24 | 114u << 16 | 114u << 8 | 114u,  // 114.114.114.114
    223u << 24 | 5u << 16 | 5u << 8 | 5u,        // 223.5.5.5
};
inline constexpr uint32_t kNotChinaShortRun = 4;

// The route list of the networks outside one country, decided per /24 so
// that no route is longer than /24 (the rule of the not-China list):
//
// 1. A /24 is inside `country` when the data puts all 256 of its addresses
//    there. A /24 with any address elsewhere (a mixed /24; reserved space
//    counts as elsewhere) is outside.
// 2. A run of fewer than `shortRun` consecutive inside /24s counts as outside,
//    unless it holds a /24 of `leaveOut`.
// 3. The /24 of every `leaveOut` address is inside, whatever the data says.
//
// The result: the runs of inside /24s as [first, end) of /24 numbers
// (address >> 8), ascending and apart.
struct Block24Run {
  uint32_t first = 0;
  uint32_t end = 0;
  bool operator==(const Block24Run&) const = default;
};
std::vector<Block24Run> Blocks24Inside(std::span<const V4Range> ranges, std::string_view country,
                                       std::span<const uint32_t> leaveOut, uint32_t shortRun);

// The fewest CIDR blocks that cover exactly the outside /24s of
// Blocks24Inside, in ascending order, written canonically ("1.2.0.0/23").
std::vector<std::string> RouteNetworksOutside(std::span<const V4Range> ranges,
                                              std::string_view country,
                                              std::span<const uint32_t> leaveOut,
                                              uint32_t shortRun);

// The smallest CIDR blocks covering [first, last] exactly, in order.
std::vector<std::string> RangeToCidrs(uint32_t first, uint32_t last);

// C++ source defining `extern const char name[]` (the text, NUL-terminated)
// and `extern const size_t nameSize` in namespace `ns`.
std::string CppTextConstant(std::string_view ns, std::string_view name, std::string_view text);

}  // namespace zulIpToCountry
