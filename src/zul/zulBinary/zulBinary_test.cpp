#include "zul/zulBinary/zulBinary.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(ZulBinary, ShortStringRoundTripAtTheLimits) {
  for (size_t len : {size_t(0), size_t(1), size_t(254), size_t(255)}) {
    Bytes out{0xAA};
    std::string s(len, 'x');
    zulBinary::MustWriteString255(out, s);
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
  EXPECT_EQ(u.error().Message(), "unexpected EOF");
  Bytes four{1, 0, 0, 0x80};
  zulBinary::Reader r4(four);
  EXPECT_EQ(*r4.ReadUint32LE(), 0x80000001u);
  EXPECT_FALSE(r4.ReadByte());
}

}  // namespace
