#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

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

// How long the launch page stays: the life of the launch code it leads to.
constexpr std::chrono::seconds kLaunchPageLifetime{60};

bool hasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

// Where the launch page is written: the user's runtime directory (memory
// only, the user's own), else the temporary directory.
std::vector<std::string> launchPageParents() {
  std::vector<std::string> parents;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') parents.emplace_back(runtime);
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (!ec) parents.push_back(tmp.string());
  return parents;
}

// The browser opens a local page that moves on to the launch URL: the opener's
// command line, which every local user can read, names only the page's path
// in a directory that only this user can read.
zulErr::Status openOnLaunchPage(const std::string& firstUrl,
                                std::unique_ptr<zulWebBrowser::RedirectPage>& page) {
  auto written = zulWebBrowser::RedirectPage::Write(firstUrl, launchPageParents());
  if (!written) return zulErr::Fail(written.error());
  page = std::move(*written);
  return zulWebBrowser::OpenFile(page->Path());
}

}  // namespace

void RunWindowsUI(const std::string& firstUrl, std::function<void()>) {
  // Log lines name the plain address only.
  const std::string url = PagesUrl();
  bool opened = false;
  std::unique_ptr<zulWebBrowser::RedirectPage> launchPage;
  if (hasDisplay()) {
    auto st = openOnLaunchPage(firstUrl, launchPage);
    opened = st.has_value();
    if (!st) zulLog::Log("windowsUI", "open pages", url, "error", st.error().Message());
  }
  // Without a browser the launch URL is the only way in: it is shown for the
  // user to open (it stays good once, for a minute). On the terminal's
  // standard error: standard output carries the JSON log lines.
  std::cerr << "Pallowin加速器: " << (opened ? url : firstUrl) << std::endl;
  auto& l = latch();
  std::unique_lock g(l.lock);
  // The page is no use once its launch code has expired; it goes then, or
  // with the run.
  if (!l.changed.wait_for(g, kLaunchPageLifetime, [&] { return l.quit; })) launchPage.reset();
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

void ShowFailure(const std::string& error) {
  std::cerr << kStartFailureCaption << ": " << kFailureText << error << std::endl;
}

void ShowAlreadyRunning() {
  std::cerr << kAlreadyRunningCaption << ": " << kAlreadyRunningText << std::endl;
}

}  // namespace windowsUI
