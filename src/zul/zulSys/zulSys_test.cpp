#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zul/zulSys/zulSys.h"

namespace {

// A handle type whose closes are recorded, to see that each handle is closed
// exactly once whatever path its owner takes.
std::vector<int> closed;
struct RecordingTraits {
  using Type = int;
  static constexpr int kNone = 0;
  static bool Valid(int h) { return h != 0; }
  static void Close(int h) noexcept { closed.push_back(h); }
};
using Recorded = zulSys::UniqueHandle<RecordingTraits>;

TEST(UniqueHandle, ClosesEveryHandleOnceOnEveryPath) {
  closed.clear();
  {
    Recorded a(1);
    Recorded b(std::move(a));  // moved: only b closes 1
    EXPECT_FALSE(a.valid());
    Recorded c(2);
    c = std::move(b);  // 2 closed now, 1 moves into c
    EXPECT_EQ(closed, std::vector<int>{2});
    c.reset(3);  // 1 closed
    Recorded d(4);
    EXPECT_EQ(d.release(), 4);  // given up: never closed
    Recorded none;
    EXPECT_FALSE(none);
  }  // 3 closed
  EXPECT_EQ(closed, (std::vector<int>{2, 1, 3}));
}

TEST(UniqueHandle, WindowsHandleTreatsBothNoHandleValuesAsEmpty) {
  EXPECT_FALSE(zulSys::WinHandleTraits::Valid(nullptr));
  EXPECT_FALSE(zulSys::WinHandleTraits::Valid(reinterpret_cast<void*>(intptr_t{-1})));
  EXPECT_TRUE(zulSys::WinHandleTraits::Valid(reinterpret_cast<void*>(intptr_t{4})));
}

TEST(Widen, RoundTripsChineseTextAndCharactersBeyondTheBasicPlane) {
  for (std::string s :
       {"", "plain", "Pallowin加速器", "已有一只Pallowin正在运行", "\xF0\x9F\x98\x80 smile"}) {
    EXPECT_EQ(zulSys::Narrow(zulSys::Widen(s)), s) << s;
  }
  std::wstring w = zulSys::Widen("\xF0\x9F\x98\x80");
  EXPECT_EQ(w.size(), sizeof(wchar_t) == 2 ? 2u : 1u)
      << "a surrogate pair where wchar_t has 16 bits";
  EXPECT_EQ(zulSys::Widen("加"), std::wstring(1, wchar_t(0x52A0)));
}

TEST(Widen, BadBytesBecomeReplacementCharacters) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                             // a byte that starts nothing
      {"\xE5\x8A", "\xEF\xBF\xBD"},      // cut off
      {"\xC0\xAF", "\xEF\xBF\xBD"},      // overlong '/'
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},  // an encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(zulSys::Narrow(zulSys::Widen(c.in)), c.out);
}

TEST(SystemErrorText, GivesTheSystemsWordsWithoutLineBreaks) {
  // 2 is "file not found" on both platforms (ENOENT, ERROR_FILE_NOT_FOUND).
  std::string t = zulSys::SystemErrorText(2);
  EXPECT_FALSE(t.empty());
  EXPECT_EQ(t.find('\n'), std::string::npos);
  EXPECT_NE(t.find("ile"), std::string::npos) << t;
}

}  // namespace
