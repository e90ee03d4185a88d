#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "Velmar/client/tevWinUI/windowsUI/windowsUI.h"
#include "Velmar/client/tevWinUI/windowsUI/windowsUIPlatform.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulWebBrowser/zulWebBrowser.h"

namespace windowsUI {
namespace {

// The quit handshake of the UI thread: set by Exit, served by RunWindowsUI.
struct QuitLatch {
  std::mutex lock;
  std::condition_variable changed;
  bool quit = false;
};

QuitLatch& latch() {
  static QuitLatch l;
  return l;
}

bool hasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

}  // namespace

void RunWindowsUI(const std::string& firstUrl, std::function<void()>) {
  // The browser opens on the launch URL (good once, for a minute); log lines
  // name the plain address only.
  const std::string url = PagesUrl();
  bool opened = false;
  if (hasDisplay()) {
    auto st = zulWebBrowser::Open(firstUrl);
    opened = st.has_value();
    if (!st) zulLog::Log("windowsUI", "open pages", url, "error", st.error().Message());
  }
  // Without a browser the launch URL is the only way in: it is shown for the
  // user to open (it stays good once, for a minute).
  std::cout << "Pallowin加速器: " << (opened ? url : firstUrl) << std::endl;
  auto& l = latch();
  std::unique_lock g(l.lock);
  l.changed.wait(g, [&] { return l.quit; });
  l.quit = false;  // served: a later run waits for its own quit
}

void Exit() {
  auto& l = latch();
  {
    std::lock_guard g(l.lock);
    l.quit = true;
  }
  l.changed.notify_all();
}

void BackgroundEnded() {
  Exit();
}

// No window and no tray: the browser shows what the pages hold at its next load.
void RefreshPage() {}
void SetStatusBarActive() {}
void SetStatusBarDisActive() {}

namespace platform {

void QueueNavigate(const std::string&) {}

bool AskDriverInstall(const std::string& text) {
  zulLog::Log("windowsUI", text, "the TUN driver comes with the kernel (modprobe tun)");
  return false;
}

}  // namespace platform

void ShowStartFailure() {
  std::cerr << kStartFailureCaption << ": " << kStartFailureText << std::endl;
}

void ShowAlreadyRunning() {
  std::cerr << kAlreadyRunningCaption << ": " << kAlreadyRunningText << std::endl;
}

}  // namespace windowsUI
