// The seams of the Windows shell: the one function every message box goes
// through, the window messages of the tray, and the hooks through which tests
// drive the running shell as the system and the user would. Windows only.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace windowsUI {

// A message box without owner window, as asked for.
struct MessageBoxCall {
  std::string Caption;
  std::string Text;
  UINT Style = 0;  // MB_ flags: buttons and icon
};
using MessageBoxFunc = std::function<int(const MessageBoxCall&)>;

// Shows the box on the calling thread and returns the button pressed (IDOK...),
// 0 when the box could not be shown.
int ShowMessageBox(const std::string& caption, const std::string& text, UINT style);
// Tests answer the boxes instead of a person; an empty function restores the
// system's box.
void SetMessageBoxForTest(MessageBoxFunc answer);

// The tray icon reports mouse events to the main window with this message
// (wParam: kTrayIconId, lParam: the mouse message); its menu entry "退出" sends
// WM_COMMAND with kExitCommand.
inline constexpr UINT kTrayMessage = WM_APP + 3;
inline constexpr UINT kTrayIconId = 1;
inline constexpr UINT kExitCommand = 1001;

namespace testing {

// The main window while RunWindowsUI runs its loop, else nullptr.
HWND MainWindow();
// Waits (bounded) until RunWindowsUI runs its loop.
bool WaitUntilRunning(std::chrono::milliseconds limit);
// Queues fn for the UI thread as the shell's own work is queued, and waits
// (bounded) until it has run. False when the loop is not running or fn did not
// run in time.
bool RunOnUiThread(std::function<void()> fn, std::chrono::milliseconds limit);

enum class TrayImage { None, Active, DisActive };
// What the tray icon shows now; None while there is no tray icon.
TrayImage CurrentTrayImage();

// What the window shows: the browser control, or the text that says the pages
// cannot be shown (no control on this machine). UI thread only.
bool BrowserShown();
std::string UnavailableText();
// The last page loads the window was asked for (up to 32), in order:
// "navigate <url>" and "reload". Kept for the running window only.
std::vector<std::string> PageRequests();

// Called on the installing task while the driver installer runs (started,
// not yet ended), with the installer's path; empty: nothing is called.
void SetInstallerStartedForTest(std::function<void(const std::string& path)> fn);
// Where DoDriverInstall makes the folder of its runs instead of
// DriverInstallerParents(); nullopt: those again.
void SetInstallerParentsForTest(std::optional<std::vector<std::string>> parents);

}  // namespace testing
}  // namespace windowsUI
