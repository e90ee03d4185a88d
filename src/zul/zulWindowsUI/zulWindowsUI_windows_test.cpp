/*
 * Exercises GetReg and GetRegRaw against real keys, which each test creates under one fixed path
 * and deletes afterwards. TestKey writes values through the Win32 API in a chosen root and view,
 * and the tests read them back through the functions under test. The cases cover text and
 * multi-text trimming, non-text types, the 64-bit view, error texts and the length limit.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "zul/zulSys/zulSys.h"
#include "zul/zulWindowsUI/zulWindowsUI.h"

namespace {

// Every TestKey and every read use this path, relative to the root given.
const std::string kKey = "Software\\PallowinTest\\zulWindowsUI";

// A key of this test in one root and registry view, removed again at the end.
class TestKey {
 public:
  // A failed creation is reported here and leaves key_ holding a null handle, so a later Set fails
  // too.
  TestKey(HKEY root, REGSAM view) : root_(root), view_(view) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, zulSys::Widen(kKey).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | view, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    key_.reset(k);
  }
  ~TestKey() {
    // The handle is released before the key is deleted. RegDeleteKeyExW gets the same view, so it
    // removes the key this object created and not its counterpart in the other view.
    key_.reset();
    RegDeleteKeyExW(root_, zulSys::Widen(kKey).c_str(), view_, 0);
  }
  // The byte count is units times two, so a terminator is stored only when data itself ends with
  // L'\0'.
  void Set(const wchar_t* name, DWORD type, const std::wstring& data) {
    ASSERT_EQ(RegSetValueExW(static_cast<HKEY>(key_.get()), name, 0, type,
                             reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size() * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

 private:
  HKEY root_;
  REGSAM view_;
  zulSys::UniqueWinRegKey key_;
};

// Widens unit by unit, so results compare directly with the wide literals the tests write.
std::u16string U16(const std::wstring& w) {
  return std::u16string(w.begin(), w.end());
}

TEST(GetReg, ReadsTextValuesOfEveryWritableRoot) {
  for (auto [name, root] : {std::pair{"HKCU", HKEY_CURRENT_USER}, {"HKLM", HKEY_LOCAL_MACHINE}}) {
    SCOPED_TRACE(name);
    TestKey key(root, KEY_WOW64_64KEY);
    // Stored with its terminator, as installers write text values.
    key.Set(L"DisplayName", REG_SZ, std::wstring(L"TAP-Windows 9.21.1", 19));
    // Written without a terminator, and under a non-ASCII name, to check the conversion in both
    // directions.
    key.Set(L"中文", REG_SZ, L"驱动");
    EXPECT_EQ(zulWindowsUI::GetReg(name, kKey, "DisplayName").value(), "TAP-Windows 9.21.1");
    EXPECT_EQ(zulWindowsUI::GetRegRaw(name, kKey, "DisplayName").value(), u"TAP-Windows 9.21.1");
    EXPECT_EQ(zulWindowsUI::GetReg(name, kKey, "中文").value(), "驱动");
  }
}

TEST(GetReg, CutsAfterTheLastNonZeroUnitAndTextStopsAtTheFirstNul) {
  TestKey key(HKEY_CURRENT_USER, KEY_WOW64_64KEY);
  key.Set(L"Multi", REG_MULTI_SZ, std::wstring(L"one\0two\0\0", 9));
  // A lone NUL trims down to an empty result rather than failing.
  key.Set(L"Empty", REG_SZ, std::wstring(L"\0", 1));
  EXPECT_EQ(zulWindowsUI::GetRegRaw("HKCU", kKey, "Multi").value(),
            U16(std::wstring(L"one\0two", 7)));
  EXPECT_EQ(zulWindowsUI::GetReg("HKCU", kKey, "Multi").value(), "one");
  EXPECT_EQ(zulWindowsUI::GetRegRaw("HKCU", kKey, "Empty").value(), u"");
  // The type is not looked at: a number comes back as its bytes.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, zulSys::Widen(kKey).c_str(), 0, KEY_SET_VALUE, &k),
            ERROR_SUCCESS);
  zulSys::UniqueWinRegKey owner(k);
  const DWORD n = 0x00420041;  // "AB" in UTF-16LE
  ASSERT_EQ(RegSetValueExW(k, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n),
            ERROR_SUCCESS);
  // Only the two non-zero units survive the trim, and they narrow to ASCII.
  EXPECT_EQ(zulWindowsUI::GetReg("HKCU", kKey, "Number").value(), "AB");
}

// The 32-bit product must see what 64-bit programs see: the key of the 64-bit
// view, not its WOW64 copy.
TEST(GetReg, ReadsTheSixtyFourBitView) {
  TestKey native(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY);
  // Both views hold the same path with different data, so the result shows which view was opened.
  TestKey wow(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY);
  native.Set(L"DisplayName", REG_SZ, L"64-bit view");
  wow.Set(L"DisplayName", REG_SZ, L"32-bit view");
  EXPECT_EQ(zulWindowsUI::GetReg("HKLM", kKey, "DisplayName").value(), "64-bit view");
}

TEST(GetReg, Errors) {
  TestKey key(HKEY_CURRENT_USER, KEY_WOW64_64KEY);
  // An unknown root and a lower-case known root both fail before any key is opened. A missing
  // subkey fails at the open and a missing value at the query, and both give the not-found text.
  // GetReg must pass each error through unchanged.
  struct Case {
    const char* root;
    std::string path;
    const char* name;
    std::string error;
  } cases[] = {
      {"HKXX", kKey, "DisplayName", "Unknown HKEY: HKXX"},
      {"hklm", kKey, "DisplayName", "Unknown HKEY: hklm"},
      {"HKCU", kKey + "\\Missing", "DisplayName", zulSys::SystemErrorText(ERROR_FILE_NOT_FOUND)},
      {"HKCU", kKey, "Missing", zulSys::SystemErrorText(ERROR_FILE_NOT_FOUND)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.path + " " + c.name);
    auto raw = zulWindowsUI::GetRegRaw(c.root, c.path, c.name);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().Message(), c.error);
    auto text = zulWindowsUI::GetReg(c.root, c.path, c.name);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().Message(), c.error);
  }
}

TEST(GetReg, KnowsTheFiveRoots) {
  // Each known root opens (an empty path is the root itself); the value is absent.
  for (const char* root : {"HKCR", "HKCU", "HKLM", "HKU", "HKCC"}) {
    SCOPED_TRACE(root);
    // No test writes this value name, so for any root that opens, the query's not-found text is
    // the only outcome.
    auto r = zulWindowsUI::GetRegRaw(root, "", "PallowinNoSuchValue");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), zulSys::SystemErrorText(ERROR_FILE_NOT_FOUND));
  }
}

TEST(GetReg, RefusesValuesLongerThanTheQueryOffers) {
  TestKey key(HKEY_CURRENT_USER, KEY_WOW64_64KEY);
  // 16383 units and the terminator fill the 32768 bytes offered.
  key.Set(L"Long", REG_SZ, std::wstring(16383, L'x') + L'\0');
  // One more unit makes 32770 bytes with the terminator, two more than offered, so the query fails
  // with ERROR_MORE_DATA instead of truncating.
  key.Set(L"Longer", REG_SZ, std::wstring(16384, L'x') + L'\0');
  // 16384 units are read and the terminator is trimmed.
  EXPECT_EQ(zulWindowsUI::GetRegRaw("HKCU", kKey, "Long").value().size(), 16383u);
  auto r = zulWindowsUI::GetRegRaw("HKCU", kKey, "Longer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), zulSys::SystemErrorText(ERROR_MORE_DATA));
}

}  // namespace
