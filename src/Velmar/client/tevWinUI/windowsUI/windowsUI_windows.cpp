#include <windows.h>

#include <atomic>
#include <string>

#include "Velmar/client/tevWinUI/windowsUI/windowsUI.h"

namespace windowsUI {
namespace {

// The UI thread's id once its message queue exists, and a quit that came first.
std::atomic<DWORD> uiThreadId{0};
std::atomic<bool> quitRequested{false};

std::wstring wide(const char* utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, utf8, -1, w.data(), n);
  return w;
}

}  // namespace

void RunWindowsUI(const std::string& firstUrl) {
  (void)firstUrl;  // the window and its first load come with the browser control
  MSG msg;
  // Makes the thread's message queue before the id is published, so a quit
  // posted from another thread always has a queue to land in.
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  uiThreadId.store(GetCurrentThreadId());
  if (quitRequested.load()) return;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void Exit() {
  quitRequested.store(true);
  if (DWORD id = uiThreadId.load()) {
    PostThreadMessageW(id, WM_QUIT, 0, 0);
  }
}

void BackgroundEnded() {}

void ShowAlreadyRunning() {
  MessageBoxW(nullptr, wide(kAlreadyRunningText).c_str(), wide(kAlreadyRunningCaption).c_str(),
              MB_OK | MB_ICONINFORMATION);
}

}  // namespace windowsUI
