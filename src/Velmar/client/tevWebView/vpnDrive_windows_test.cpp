#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Velmar/client/tevWebView/vpnDrive.h"
#include "Velmar/client/tevWinUI/windowsUI/windowsUIHooks_windows.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulSys/UniqueHandle.h"
#include "zul/zulSys/zulSys.h"
#include "zul/zulTesting/zulTesting.h"
#include "zulSettings/Settings.h"

namespace {

// The driver's uninstall key in the 64-bit view, as the installer leaves it;
// removed before and after each test.
class DriverKey : public ::testing::Test {
 protected:
  void SetUp() override {
    Clear();
    log_.emplace();
  }
  void TearDown() override {
    log_.reset();
    windowsUI::SetMessageBoxForTest(nullptr);
    Clear();
  }
  static void Clear() {
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, zulSys::Widen(zulSettings::tapUninstallKey).c_str(),
                    KEY_WOW64_64KEY, 0);
  }
  static void SetDisplayName(const std::wstring& name) {
    HKEY k = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, zulSys::Widen(zulSettings::tapUninstallKey).c_str(), 0,
                        nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &k, nullptr),
        ERROR_SUCCESS);
    zulSys::UniqueWinRegKey key(k);
    ASSERT_EQ(
        RegSetValueExW(k, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                       static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t))),
        ERROR_SUCCESS);
  }
  // The records since the last call, each as "category|values".
  std::vector<std::string> Logged() {
    std::vector<std::string> out;
    for (const auto& row : log_->Rows()) {
      std::string data;
      for (const auto& v : row.Data) data += v.JsonText();
      out.push_back(row.Cat + "|" + data);
    }
    log_->Clear();
    return out;
  }

 private:
  std::optional<zulTesting::LogCapture> log_;
};

TEST_F(DriverKey, OnlyTheAcceptedVersionCountsAsInstalled) {
  struct Case {
    const wchar_t* name;
    bool installed;
  } cases[] = {
      {L"TAP-Windows 9.21.1", true},
      {L"TAP-Windows 9.21.2", false},
      {L"TAP-Windows 9.9.2", false},
      {L"tap-windows 9.21.1", false},
      {L"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zulSys::Narrow(c.name));
    SetDisplayName(c.name);
    Logged();
    auto installed = tevWebView::IsDriveInstalled();
    ASSERT_TRUE(installed);
    EXPECT_EQ(*installed, c.installed);
    EXPECT_EQ(tevWebView::CheckWinVpnDrive(), c.installed);
    // The value read is logged as the category of a record without data.
    EXPECT_EQ(Logged().front(), zulSys::Narrow(c.name) + "|");
  }
}

TEST_F(DriverKey, AMissingKeyIsAnErrorLoggedAndNotInstalled) {
  auto installed = tevWebView::IsDriveInstalled();
  ASSERT_FALSE(installed);
  const std::string error = zulSys::SystemErrorText(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(installed.error().Message(), error);
  EXPECT_EQ(Logged(), (std::vector<std::string>{"|", "get reg err|\"" + error + "\""}));
  EXPECT_FALSE(tevWebView::CheckWinVpnDrive());
}

// What a connection does on a machine without the driver: the check fails, the
// first-installation box is answered OK, the installer runs and the check
// passes afterwards.
TEST_F(DriverKey, CheckBoxInstallCheck) {
  std::vector<windowsUI::MessageBoxCall> boxes;
  windowsUI::SetMessageBoxForTest([&](const windowsUI::MessageBoxCall& c) {
    boxes.push_back(c);
    return IDOK;
  });
  ASSERT_FALSE(tevWebView::CheckWinVpnDrive());
  tevWebView::DoVpnDriveInstall();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Caption, "驱动安装提示");
  EXPECT_EQ(boxes[0].Text, "使用Pallowin加速器需首先安装驱动程序");
  EXPECT_EQ(boxes[0].Style, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
  EXPECT_TRUE(tevWebView::CheckWinVpnDrive());
}

}  // namespace
