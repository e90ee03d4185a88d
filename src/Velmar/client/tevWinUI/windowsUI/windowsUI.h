// The shell of the client around the pages. Windows: the main window with the
// browser control, the tray icon, the driver boxes and the installer run, all
// served by the UI thread's message loop. Linux, which has no window of its
// own: the pages open in the system browser, the UI thread only waits for the
// quit, and the tray, page and driver calls return at once.
//
// Threads: RunWindowsUI runs on the main thread, which becomes the UI thread.
// Every other call may come from any task: page loads are queued for the UI
// thread and return at once; tray images are set and message boxes shown on the
// calling task. Exit may also come before RunWindowsUI has started (the quit is
// then served as soon as it starts). README.md beside this file has the rest.
#pragma once

#include <functional>
#include <string>

#include "Velmar/client/tevCommon/tevCommon.h"

namespace windowsUI {

// Builds the shell and runs the UI thread's loop; returns when the application
// quits. firstUrl is what the browser control loads first: the pages' root with
// the one-time launch code through which the window receives the control
// server's secret (later loads use the plain root, PagesUrl()).
// sessionEnding runs on the UI thread when the user's session ends (log-off,
// shut-down: Windows ends the process right after the window has answered),
// and the window answers only once it has returned. Linux ends the client with
// a signal instead and never calls it.
void RunWindowsUI(const std::string& firstUrl, std::function<void()> sessionEnding = {});

// From any task: reload the window's page from the root (the page shows the
// new status), offer the driver repair when the last error is
// "EstablishTunError", and set the tray image from the connect status.
void UpdateStatus(const tevCommon::UiStatus& status);
// From any task: reload the page the window shows.
void RefreshPage();
// From any task: the tray image for "connected" / for every other status.
void SetStatusBarActive();
void SetStatusBarDisActive();

// Driver installation: the first-installation box then the installer; the
// repair box then the installer (DoDriverInstall of driverInstall.h). They run
// on the calling task, never on the UI thread. InstallVpnDriver raises a
// failure to write or start the installer (the connect request answers it),
// RecoverVpnDriver only logs it (it runs on the tunnel client's callback).
void InstallVpnDriver();
void RecoverVpnDriver();

// Makes RunWindowsUI return; the process then ends with exit code 0.
void Exit();

// Called when the background task has ended after an interrupt or terminate
// signal. Windows: nothing, the window and tray icon stay until their own quit.
// Linux: quits, since a signal is how a client without a window is ended.
void BackgroundEnded();

// Tells the user that another copy runs and returns when the user has seen it:
// a message box without owner window on Windows, a line on standard error on Linux.
void ShowAlreadyRunning();

// The VPN client's last error for an adapter that cannot be opened.
inline constexpr const char* kEstablishTunError = "EstablishTunError";
// Caption and texts of the driver boxes: before a first installation, and after
// a tunnel error.
inline constexpr const char* kDriverCaption = "驱动安装提示";
inline constexpr const char* kFirstInstallText = "使用Pallowin加速器需首先安装驱动程序";
inline constexpr const char* kRecoverText = "检测到驱动异常,为保证正常使用,请重新安装驱动!";

// What the system shows beside the program while the session end waits for
// the disconnect.
inline constexpr const char* kSessionEndReason = "正在断开加速连接，请稍候";

// The notice of a start that failed: the control server cannot listen.
void ShowStartFailure();
inline constexpr const char* kStartFailureCaption = "Pallowin加速器";
inline constexpr const char* kStartFailureText =
    "Pallowin加速器无法启动：本机控制端口不可用，可能已被其他程序占用。";

// The notice of a program that ended on an error (a failure that was raised:
// the single-instance lock, the window, the tray icon): caption as above,
// kFailureText followed by the error's text.
void ShowFailure(const std::string& error);
inline constexpr const char* kFailureText = "Pallowin加速器出错，已退出：";

// Texts of the single-instance notice.
inline constexpr const char* kAlreadyRunningCaption = "提示";
inline constexpr const char* kAlreadyRunningText = "已有一只Pallowin正在运行";

// The address the pages are served on ("http://" + the control listen address).
std::string PagesUrl();

}  // namespace windowsUI
