#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "Velmar/client/tevWinUI/windowsUI/driverInstall.h"
#include "Velmar/client/tevWinUI/windowsUI/windowsUI.h"

namespace {

using namespace std::chrono_literals;

tevCommon::UiStatus Status(std::string_view connect, std::string lastError) {
  tevCommon::UiStatus s;
  s.ConnectStatus = kwVpnCommon::VpnClientStatus(connect);
  s.LastError = std::move(lastError);
  return s;
}

// Linux has no window: the shell's calls return at once, nothing is installed,
// and Exit from another task ends RunWindowsUI.
TEST(WindowsUILinux, CallsReturnAtOnceAndExitEndsTheLoop) {
  // No desktop: no system browser is started by the test.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  auto run = std::async(std::launch::async, [] { windowsUI::RunWindowsUI(windowsUI::PagesUrl()); });
  EXPECT_EQ(run.wait_for(200ms), std::future_status::timeout) << "the loop ended by itself";

  windowsUI::UpdateStatus(Status("Connected", ""));
  windowsUI::UpdateStatus(Status("DisConnected", "EstablishTunError"));
  windowsUI::RefreshPage();
  windowsUI::InstallVpnDriver();
  EXPECT_TRUE(windowsUI::DoDriverInstall());
  EXPECT_TRUE(windowsUI::DriverInstallerParents().empty());

  std::thread([] { windowsUI::Exit(); }).join();
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  run.get();
  // A quit asked before the loop runs is served as soon as it starts.
  windowsUI::Exit();
  auto second =
      std::async(std::launch::async, [] { windowsUI::RunWindowsUI(windowsUI::PagesUrl()); });
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
}

}  // namespace
