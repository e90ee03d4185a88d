// Build-time tool: packs the country database into the program's data.
//
//   countryDataTool <db.mmdb> <countryData.cpp> <notInChinaData.cpp>
//
// The first output holds the database as base64 text of a gzip file, the second
// the networks outside mainland China, one CIDR per line. Both are written only
// when their text changes, so an unchanged database rebuilds nothing.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zul/zulBinary/zulBinary.h"
#include "zul/zulCompress/zulCompress.h"
#include "zul/zulIpToCountry/buildData.h"
#include "zul/zulIpToCountry/mmdb.h"

namespace {

// The not-China list: the networks that a tunnel whose China traffic stays
// outside routes into the tunnel. Decided per /24 (no route longer than /24),
// adjacent networks merged (RouteNetworksOutside):
//
// - A /24 stays out of the list only when the data puts all 256 of its
//   addresses in CN. A mixed /24 (some CN, some elsewhere) is in the list: its
//   non-China addresses need the tunnel, and its China addresses are not
//   harmed there, because the tunnel picks the in-China server for every
//   packet to a CN address by the same data. The other choice would send the
//   mixed /24's foreign addresses past the tunnel.
// - A run of fewer than kNotChinaShortRun China /24s (at most 768 addresses, smaller
//   than a /22) is in the list too, for the same reason. The registry data
//   splits China's space into many such splinters; taking them in halves the
//   number of routes (8,783 instead of 15,180 with the data of June 2026)
//   at the cost of carrying about 0.2 % of China's addresses through the
//   in-China server instead of direct.
// - Reserved and private space belongs to no country, so it is in the list.
// - The /24s of two Chinese public resolvers are out of the list: the tunnel
//   set-up routes 114.114.114.114 on its own.
//
// kNotChinaLeftOut and kNotChinaShortRun (buildData.h) hold the two values.

bool writeIfChanged(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (old == text) return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

int fail(const std::string& text) {
  std::fprintf(stderr, "countryDataTool: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: countryDataTool <db.mmdb> <countryData.cpp> <routes.cpp>");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return fail(std::string("cannot read ") + argv[1]);
  std::vector<uint8_t> db((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  auto reader = zulIpToCountry::MmdbReader::Open(db);
  if (!reader) return fail(reader.error().Message());
  auto ranges = reader->V4Ranges();
  if (!ranges) return fail(ranges.error().Message());

  std::string name = argv[1];
  name = name.substr(name.find_last_of("/\\") + 1);
  auto gz = zulCompress::GzipCompressFile(db, name);
  if (!gz) return fail(gz.error().Message());
  std::string country = zulIpToCountry::CppTextConstant("zulIpToCountry", "kDataBase64",
                                                        zulBinary::Base64Encode(*gz));

  std::string list;
  auto world = zulIpToCountry::WithReservedBlank(*ranges);
  for (const auto& line : zulIpToCountry::RouteNetworksOutside(
           world, "CN", zulIpToCountry::kNotChinaLeftOut, zulIpToCountry::kNotChinaShortRun)) {
    if (!list.empty()) list += '\n';
    list += line;
  }
  std::string routes =
      zulIpToCountry::CppTextConstant("kwVpnNotChinaRoute", "kNotInChinaDataList", list);

  if (!writeIfChanged(argv[2], country)) return fail(std::string("cannot write ") + argv[2]);
  if (!writeIfChanged(argv[3], routes)) return fail(std::string("cannot write ") + argv[3]);
  return 0;
}
