/*
 * Round-trip and error tests of the zlib and gzip functions. Empty, small and large inputs must
 * come back unchanged, and fixed streams from other writers must inflate. Damaged, cut, foreign or
 * oversized input must give the exact messages the header lists. The gzip tests also check the
 * header fields GzipCompressFile fixes so its output is the same on every build.
 */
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
  // A varied byte pattern, so the large input exercises real matching rather than one repeated
  // byte.
  for (uint32_t i = 0; i < 300000; ++i) big.push_back(static_cast<uint8_t>((i * 7919u) % 251));
  for (const Bytes& in : {Bytes{}, B("a"), B(std::string(5000, 'x')), big}) {
    Bytes z = zulCompress::ZlibMustCompress(in);
    ASSERT_GE(z.size(), 2u);
    EXPECT_EQ(z[0], 0x78);  // deflate, 32 KiB window
    auto back = zulCompress::ZlibUnCompress(z);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, in);
  }
  // 5000 equal bytes must shrink below 100, which shows the data is really compressed and not
  // stored.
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
  // The last four bytes of a zlib stream are its Adler-32 check, so flipping a bit there leaves
  // the deflate data intact and only the checksum fails.
  badSum.back() ^= 1;
  // Dropping six bytes removes the checksum and part of the deflate data, so the input runs out
  // before the stream ends.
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
  // In "header check" 0x789d is not a multiple of 31, and in "window too big" the high nibble 8
  // exceeds 7. In "dictionary" 0x78bb passes the check but has flag bit 0x20 set.
  for (const auto& c : cases) {
    auto r = zulCompress::ZlibUnCompress(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
  auto r = zulCompress::ZlibUnCompress(corrupt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Contains("flate: corrupt input before offset")) << r.error().Message();
}

TEST(ZulCompress, GzipRoundTripsAndIsReadableByAGzipReader) {
  Bytes big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * i % 251);
  for (const Bytes& in : {Bytes{}, B("hello"), big}) {
    const Bytes gz = zulCompress::GzipMustCompress(in);
    // At least the 10-byte header and the 8-byte trailer of a gzip member, even for empty input.
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(gz[0], 0x1f);
    EXPECT_EQ(gz[1], 0x8b);
    EXPECT_EQ(gz[3], 0);  // no name, no extra fields
    auto back = zulCompress::GzipUnCompress(gz);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, in);
  }
  // A fixed member made by another gzip writer ("hello\n").
  const Bytes known = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x03, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0xe7, 0x02, 0x00,
                       0x20, 0x30, 0x3a, 0x36, 0x06, 0x00, 0x00, 0x00};
  EXPECT_EQ(zulCompress::GzipUnCompress(known).value(), B("hello\n"));
}

TEST(ZulCompress, GzipFileIsDeterministicAndNamesTheFile) {
  Bytes data(300000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * i % 251);
  auto a = zulCompress::GzipCompressFile(data, "country.mmdb");
  auto b = zulCompress::GzipCompressFile(data, "country.mmdb");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Byte 3 holds the flags, bytes 4 to 7 the time stamp, byte 9 the system code, and the name
  // starts at byte 10. The twelve-byte name fills bytes 10 to 21 and its ending zero byte 22.
  ASSERT_GT(a->size(), 23u);
  EXPECT_EQ((*a)[3] & 0x08, 0x08);                                // FNAME
  EXPECT_EQ(Bytes(a->begin() + 4, a->begin() + 8), Bytes(4, 0));  // no time stamp
  EXPECT_EQ((*a)[9], 3);                                          // Unix, on every build machine
  EXPECT_EQ(std::string(a->begin() + 10, a->begin() + 22), "country.mmdb");
  EXPECT_EQ(zulCompress::GzipUnCompress(*a).value(), data);
}

TEST(ZulCompress, GzipRejectsDamagedAndOversizedInput) {
  const Bytes data(100000, 'x');
  const Bytes gz = zulCompress::GzipMustCompress(data);
  Bytes flipped = gz;
  // The trailer is the CRC-32 and then the length, four bytes each, so size - 5 is the CRC's last
  // byte.
  flipped[gz.size() - 5] ^= 0xff;  // the CRC of the trailer
  struct Case {
    const char* name;
    Bytes in;
    std::string error;
  } cases[] = {
      {"empty", {}, "gunzip: unexpected EOF"},
      {"cut", Bytes(gz.begin(), gz.end() - 10), "gunzip: unexpected EOF"},
      {"header only", Bytes(gz.begin(), gz.begin() + 10), "gunzip: unexpected EOF"},
      {"checksum", flipped, "gunzip: zlib error -3: incorrect data check"},
      {"not gzip", B("not gzip at all"), "gunzip: zlib error -3: incorrect header check"},
      {"zlib stream", zulCompress::ZlibMustCompress(data),
       "gunzip: zlib error -3: incorrect header check"},
  };
  // -3 is zlib's Z_DATA_ERROR; a zlib stream fails the header check too, because GzipUnCompress
  // opens the inflater for the gzip wrapper only.
  for (const auto& c : cases) {
    auto r = zulCompress::GzipUnCompress(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
  // 100000 output bytes against a limit of 4096 set tooLarge. A limit equal to the exact size
  // still succeeds, since the stream ends before the output is found full.
  auto big = zulCompress::GzipUnCompress(gz, 4096);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "gunzip: contents larger than 4096 bytes");
  EXPECT_EQ(zulCompress::GzipUnCompress(gz, data.size()).value(), data);  // exactly the bound
  Bytes trailing = gz;
  trailing.push_back(0);
  EXPECT_EQ(zulCompress::GzipUnCompress(trailing).value(), data);
}

}  // namespace
