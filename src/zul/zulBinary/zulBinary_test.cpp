/*
 * Tests the byte helpers at their edges: short strings at lengths 0 to 255 and one over, and the
 * Reader's two end-of-input errors. It also covers both integer byte orders with the top bit set,
 * hex in both directions, and base64 against known answers, a random round trip and damaged inputs
 * whose error positions are checked exactly.
 */
#include "zul/zulBinary/zulBinary.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(ZulBinary, ShortStringRoundTripAtTheLimits) {
  for (size_t len : {size_t(0), size_t(1), size_t(254), size_t(255)}) {
    // The leading byte checks that the length byte and text land after what out already held.
    Bytes out{0xAA};
    std::string s(len, 'x');
    zulBinary::MustWriteString255(out, s);
    // One byte from before, one length byte, then the text.
    ASSERT_EQ(out.size(), 2 + len);
    EXPECT_EQ(out[1], len);
    zulBinary::Reader r(out);
    ASSERT_EQ(*r.ReadByte(), 0xAA);
    auto back = zulBinary::ReadString255(r);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, s);
    EXPECT_EQ(r.Remaining(), 0u);
  }
}

TEST(ZulBinary, TooLongTextIsRefusedAndNothingWritten) {
  Bytes out{1, 2};
  auto st = zulBinary::WriteString255(out, std::string(256, 'y'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "[zulBinary.WriteString255] len(s)[256]>255");
  // The refused write left out untouched.
  EXPECT_EQ(out, (Bytes{1, 2}));
  auto raised =
      zulErr::PanicToError([&] { zulBinary::MustWriteString255(out, std::string(300, 'z')); });
  ASSERT_FALSE(raised);
  EXPECT_TRUE(raised.error().Contains("len(s)[300]>255"));
  EXPECT_EQ(out.size(), 2u);
}

TEST(ZulBinary, ReaderStopsAtTheEnd) {
  struct Case {
    Bytes in;
    const char* err;
  } cases[] = {
      {{}, "EOF"}, {{3, 'a', 'b'}, "unexpected EOF"},  // length byte points past the end
  };
  for (const auto& c : cases) {
    zulBinary::Reader r(c.in);
    auto s = zulBinary::ReadString255(r);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.err);
  }
  Bytes three{1, 2, 3};
  zulBinary::Reader r(three);
  auto u = r.ReadUint32LE();
  ASSERT_FALSE(u);
  // Three of four bytes present gives "unexpected EOF", not "EOF".
  EXPECT_EQ(u.error().Message(), "unexpected EOF");
  Bytes four{1, 0, 0, 0x80};
  zulBinary::Reader r4(four);
  // Little-endian: the first byte is the lowest, so 01 00 00 80 reads as 0x80000001.
  EXPECT_EQ(*r4.ReadUint32LE(), 0x80000001u);
  // All four bytes were taken, so nothing is left to read.
  EXPECT_FALSE(r4.ReadByte());
}

Bytes B(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(ZulBinary, IntegersInBothByteOrders) {
  uint8_t b[4];
  zulBinary::PutUint32BE(b, 0x0a0b0c0d);
  EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x0a, 0x0b, 0x0c, 0x0d}));
  EXPECT_EQ(zulBinary::Uint32BE(b), 0x0a0b0c0du);
  // The same bytes read in the other order.
  EXPECT_EQ(zulBinary::Uint32LE(b), 0x0d0c0b0au);
  const uint8_t high[4] = {0xff, 0x00, 0x00, 0x80};
  EXPECT_EQ(zulBinary::Uint32BE(high), 0xff000080u);  // no sign extension
  EXPECT_EQ(zulBinary::Uint32LE(high), 0x800000ffu);
}

TEST(ZulBinary, HexIsLowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(zulBinary::HexLower({}), "");
  EXPECT_EQ(zulBinary::HexLower(Bytes{0x00, 0x09, 0x0a, 0x7f, 0x80, 0xab, 0xff}), "00090a7f80abff");
  std::string out = "x";
  zulBinary::AppendHexByte(out, 0x5c);
  EXPECT_EQ(out, "x5c");
}

TEST(ZulBinary, HexDigitValueTakesBothCasesAndNothingElse) {
  // The ends of each digit range and the characters just outside them.
  const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10},   {'f', 15}, {'A', 10},
                                        {'F', 15}, {'c', 12}, {'/', -1},   {':', -1}, {'`', -1},
                                        {'g', -1}, {'@', -1}, {'G', -1},   {' ', -1}, {'\0', -1},
                                        {'x', -1}, {'%', -1}, {'\xff', -1}};
  for (auto [c, want] : cases) EXPECT_EQ(zulBinary::HexDigitValue(c), want) << int(c);
  // Every byte written by HexLower reads back.
  for (int b = 0; b < 256; ++b) {
    const std::string two = zulBinary::HexLower(Bytes{static_cast<uint8_t>(b)});
    // Each two-digit text reads back to its byte; for example, 171 gives "ab", and 10*16+11 is
    // 171.
    EXPECT_EQ(zulBinary::HexDigitValue(two[0]) * 16 + zulBinary::HexDigitValue(two[1]), b);
  }
}

TEST(ZulBinary, Base64KnownAnswersAndRoundTrip) {
  // RFC 4648 test vectors, and the two characters beyond the letters and digits.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (auto [plain, coded] : cases) {
    EXPECT_EQ(zulBinary::Base64Encode(B(plain)), coded);
    auto back = zulBinary::Base64Decode(coded);
    ASSERT_TRUE(back) << coded;
    EXPECT_EQ(*back, B(plain));
  }
  // A fixed seed keeps the random bytes the same on every run.
  std::mt19937 rng(7);
  Bytes all(1000);
  for (auto& b : all) b = static_cast<uint8_t>(rng());
  EXPECT_EQ(zulBinary::Base64Decode(zulBinary::Base64Encode(all)).value(), all);
  // Line breaks of a hand-edited file are skipped.
  EXPECT_EQ(zulBinary::Base64Decode("Zm9v\r\nYg==\n").value(), B("foob"));
}

TEST(ZulBinary, Base64RejectsDamagedText) {
  // Errors point at the offending byte. "Zg" has no padding, so the end, 2. "Zg=" stops after one
  // "=", so the last one read, 2. In "Z===" padding comes at 1, before two data characters. In
  // "Zg==Zm9v" it is the first byte after the padding, 4. In "Zm9vYg=x" it is the data character
  // after a "=", 7.
  const std::pair<const char*, const char*> cases[] = {
      {"Zm9", "illegal base64 data at input byte 3"},       // not a multiple of 4
      {"Zg", "illegal base64 data at input byte 2"},        // padding missing
      {"Zg=", "illegal base64 data at input byte 2"},       // padding cut short
      {"Zm9v!A==", "illegal base64 data at input byte 4"},  // outside the alphabet
      {"Zm9v-g==", "illegal base64 data at input byte 4"},  // the URL alphabet
      {"Zm_v", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},      // too much padding
      {"Zg==Zm9v", "illegal base64 data at input byte 4"},  // data after the padding
      {"Zm9vYg=x", "illegal base64 data at input byte 7"},
  };
  for (auto [text, error] : cases) {
    auto r = zulBinary::Base64Decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), error) << text;
  }
}

}  // namespace
