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

#include "zul/zulIpToCountry/buildData.h"
#include "zul/zulIpToCountry/mmdb.h"

namespace {

// Chinese public resolvers that the tunnel set-up routes on its own.
constexpr uint32_t kLeftOut[] = {
    114u << 24 | 114u << 16 | 114u << 8 | 114u,  // 114.114.114.114
    223u << 24 | 5u << 16 | 5u << 8 | 5u,        // 223.5.5.5
};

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
  auto gz = zulIpToCountry::GzipCompress(db, name);
  if (!gz) return fail(gz.error().Message());
  std::string country = zulIpToCountry::CppTextConstant("zulIpToCountry", "kDataBase64",
                                                        zulIpToCountry::Base64Encode(*gz));

  std::string list;
  auto world = zulIpToCountry::WithReservedBlank(*ranges);
  for (const auto& line : zulIpToCountry::NetworksOutside(world, "CN", kLeftOut)) {
    if (!list.empty()) list += '\n';
    list += line;
  }
  std::string routes =
      zulIpToCountry::CppTextConstant("kwVpnNotChinaRoute", "kNotInChinaDataList", list);

  if (!writeIfChanged(argv[2], country)) return fail(std::string("cannot write ") + argv[2]);
  if (!writeIfChanged(argv[3], routes)) return fail(std::string("cannot write ") + argv[3]);
  return 0;
}
