#include "zul/zulCompress/zulCompress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(ZulCompress, RoundTripsEmptySmallAndLargeInputs) {
  Bytes big;
  for (uint32_t i = 0; i < 300000; ++i) big.push_back(static_cast<uint8_t>((i * 7919u) % 251));
  for (const Bytes& in : {Bytes{}, B("a"), B(std::string(5000, 'x')), big}) {
    Bytes z = zulCompress::ZlibMustCompress(in);
    ASSERT_GE(z.size(), 2u);
    EXPECT_EQ(z[0], 0x78);  // deflate, 32 KiB window
    auto back = zulCompress::ZlibUnCompress(z);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, in);
  }
  EXPECT_LT(zulCompress::ZlibMustCompress(B(std::string(5000, 'x'))).size(), 100u);
}

// A fixed stream made by another zlib writer (level 9): inflating must not
// depend on our own writer.
TEST(ZulCompress, InflatesAKnownStream) {
  const Bytes hello = {0x78, 0xda, 0xcb, 0x48, 0xcd, 0xc9, 0xc9,
                       0x07, 0x00, 0x06, 0x2c, 0x02, 0x15};
  auto out = zulCompress::ZlibUnCompress(hello);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, B("hello"));
  // Bytes after the end of the stream are not read.
  Bytes trailing = hello;
  trailing.push_back(0xff);
  EXPECT_EQ(zulCompress::ZlibUnCompress(trailing).value(), B("hello"));
}

TEST(ZulCompress, BadStreamsGiveTheReaderErrors) {
  const Bytes good = zulCompress::ZlibMustCompress(B(std::string(1000, 'q') + "tail"));
  Bytes badSum = good;
  badSum.back() ^= 1;
  Bytes cut(good.begin(), good.end() - 6);
  Bytes corrupt = good;
  corrupt[2] = 0xff;  // reserved block type 3
  struct Case {
    const char* name;
    Bytes in;
    std::string error;
  } cases[] = {
      {"empty", {}, "unexpected EOF"},
      {"one byte", {0x78}, "unexpected EOF"},
      {"not zlib", B("plain text here"), "zlib: invalid header"},
      {"header check", {0x78, 0x9d, 0, 0}, "zlib: invalid header"},
      {"window too big", {0x88, 0x98, 0, 0}, "zlib: invalid header"},
      {"dictionary", {0x78, 0xbb, 0, 0, 0, 0}, "zlib: invalid dictionary"},
      {"checksum", badSum, "zlib: invalid checksum"},
      {"truncated", cut, "unexpected EOF"},
      {"header only", {0x78, 0x9c}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = zulCompress::ZlibUnCompress(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
  auto r = zulCompress::ZlibUnCompress(corrupt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Contains("flate: corrupt input before offset")) << r.error().Message();
}

}  // namespace
