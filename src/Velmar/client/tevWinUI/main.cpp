// The client process: one copy per machine; the main thread becomes the UI
// thread, one background task opens the cache and serves the pages.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "Velmar/client/kvdb/kvdb.h"
#include "Velmar/client/tevClientBind/tevClientBind.h"
#include "Velmar/client/tevWebView/tevWebViewServer.h"
#include "Velmar/client/tevWinUI/windowsUI/windowsUI.h"
#include "zul/zulConsole/zulConsole.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulProcessMutex/zulProcessMutex.h"
#include "zulSettings/Settings.h"

namespace {

void backgroundTask(const std::function<void(std::string)>& onListening) {
  auto store = std::make_shared<kvdb::fileCacheStorage>(kvdb::DataDirectory());
  tevClientBind::Init(store);
  tevWebView::RunTevWebViewServer(onListening);
  windowsUI::BackgroundEnded();
}

// Ends the process without running static destructors under the feet of tasks
// that may still run (the background task waits for a signal for ever).
[[noreturn]] void endProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main() {
  // A raised failure of the start-up (the lock cannot be made for another
  // reason than a running copy, the server cannot listen) is fatal.
  try {
    zulProcessMutex::FileMutex mutex(std::string(zulSettings::singleInstanceName));
    if (!mutex.CheckAndLock()) {
      std::cout << "only one" << std::endl;
      windowsUI::ShowAlreadyRunning();
      windowsUI::Exit();
      tevWebView::VpnProcessExit();
      return 0;
    }
    // Signals that come before the background task waits for them are kept.
    zulConsole::Prepare();
    auto launchUrl = std::make_shared<std::promise<std::string>>();
    auto firstUrl = launchUrl->get_future();
    std::thread([launchUrl] {
      auto onListening = [launchUrl](std::string url) { launchUrl->set_value(std::move(url)); };
      if (auto st = zulErr::PanicToErrorAndLog([&] { backgroundTask(onListening); }); !st)
        endProcess(2);
    }).detach();
    // The window (the browser on Linux) opens once the server is bound, on a
    // fresh launch URL: the window's way to the server's secret.
    windowsUI::RunWindowsUI(firstUrl.get());
  } catch (...) {
    zulErr::LogErrorWithStack(zulErr::CurrentExceptionToError());
    endProcess(2);
  }
  endProcess(0);
}
