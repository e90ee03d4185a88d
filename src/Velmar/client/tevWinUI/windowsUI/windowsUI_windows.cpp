// The Windows shell: the main window with the browser control, the tray icon,
// the UI thread's loop and the work that other tasks queue for it.
//
// Threads: the window, the browser control and the tray menu belong to the
// thread that runs RunWindowsUI. Other tasks reach them only through the work
// queue (a function queued under the lock, then a private message posted to the
// window); tray images and message boxes are set and shown on the calling task.
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "Velmar/client/tevWinUI/windowsUI/browserHost_windows.h"
#include "Velmar/client/tevWinUI/windowsUI/trayImage_windows.h"
#include "Velmar/client/tevWinUI/windowsUI/windowsUI.h"
#include "Velmar/client/tevWinUI/windowsUI/windowsUIHooks_windows.h"
#include "Velmar/client/tevWinUI/windowsUI/windowsUIPlatform.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulSys/UniqueHandle.h"
#include "zul/zulSys/zulSys.h"
#include "zul/zulView/zulViewResource/Generated/Generated.h"

namespace windowsUI {
namespace {

constexpr int kWidth = 690;
constexpr int kHeight = 590;
constexpr int kAppIconId = 8;
constexpr UINT kRunQueueMessage = WM_APP + 1;
constexpr UINT kQuitMessage = WM_APP + 2;
constexpr wchar_t kWindowClass[] = L"PallowinMainWindow";
constexpr char kTitle[] = "Pallowin加速器";
constexpr char kExitText[] = "退出";
// Shown in place of the pages on a machine without a browser control.
constexpr char kUnavailableText[] = "无法显示页面：本机的网页浏览组件不可用。";

class MainWindow;
using UiWork = std::function<void(MainWindow&)>;

// What the UI thread shares with every other task; guarded by `lock`. The tray
// icon and its two images are owned by RunWindowsUI; they are reachable here
// only while it runs.
struct Shell {
  std::mutex lock;
  bool running = false;
  bool quitPending = false;   // Exit came before the loop could take it
  HWND window = nullptr;      // the main window while the loop runs
  MainWindow* ui = nullptr;   // the same; its object is for the UI thread only
  std::deque<UiWork> work;    // for the UI thread, in order
  HWND trayWindow = nullptr;  // set while the tray icon exists
  HICON niIconActive = nullptr;
  HICON niIconDisActive = nullptr;
  testing::TrayImage trayImage = testing::TrayImage::None;
  std::vector<std::string> pageRequests;
  MessageBoxFunc messageBox;
};

Shell& shell() {
  static Shell s;
  return s;
}

NOTIFYICONDATAW trayData(HWND window, UINT flags) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = window;
  nid.uID = kTrayIconId;
  nid.uFlags = flags;
  return nid;
}

// The tray icon of the running shell, added with its image, tip and callback.
// Removed when the shell ends.
class TrayIcon {
 public:
  TrayIcon(HWND window, HICON active, HICON disActive) : window_(window) {
    auto& s = shell();
    std::lock_guard l(s.lock);
    if (!addLocked(disActive))
      zulErr::Panic("[RunWindowsUI] the tray icon cannot be made: " +
                    zulSys::SystemErrorText(GetLastError()));
    s.niIconActive = active;
    s.niIconDisActive = disActive;
    s.trayWindow = window;
    s.trayImage = testing::TrayImage::DisActive;
  }
  ~TrayIcon() {
    auto& s = shell();
    std::lock_guard l(s.lock);
    NOTIFYICONDATAW nid = trayData(window_, 0);
    Shell_NotifyIconW(NIM_DELETE, &nid);
    s.trayWindow = nullptr;
    s.niIconActive = s.niIconDisActive = nullptr;
    s.trayImage = testing::TrayImage::None;
  }
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // After the taskbar was restarted: the icon again, with the image it had.
  void Restore() {
    auto& s = shell();
    std::lock_guard l(s.lock);
    addLocked(s.trayImage == testing::TrayImage::Active ? s.niIconActive : s.niIconDisActive);
  }

 private:
  bool addLocked(HICON icon) {
    NOTIFYICONDATAW nid = trayData(window_, NIF_MESSAGE | NIF_ICON | NIF_TIP);
    nid.uCallbackMessage = kTrayMessage;
    nid.hIcon = icon;
    std::wstring tip = zulSys::Widen(kTitle);
    tip.copy(nid.szTip, std::size(nid.szTip) - 1);
    return Shell_NotifyIconW(NIM_ADD, &nid);
  }
  HWND window_;
};

void setTrayImage(bool active, const char* op) {
  auto& s = shell();
  std::lock_guard l(s.lock);
  // No tray icon before the shell starts or after it ended: nothing to show.
  if (!s.trayWindow) return;
  NOTIFYICONDATAW nid = trayData(s.trayWindow, NIF_ICON);
  nid.hIcon = active ? s.niIconActive : s.niIconDisActive;
  if (!Shell_NotifyIconW(NIM_MODIFY, &nid))
    zulErr::Panic(std::string("[") + op +
                  "] the tray icon refused the image: " + zulSys::SystemErrorText(GetLastError()));
  s.trayImage = active ? testing::TrayImage::Active : testing::TrayImage::DisActive;
}

// Queues work for the UI thread; dropped when no loop runs (a window made later
// loads the current pages anyway).
bool queueForUi(UiWork work) {
  auto& s = shell();
  std::lock_guard l(s.lock);
  if (!s.window) return false;
  s.work.push_back(std::move(work));
  PostMessageW(s.window, kRunQueueMessage, 0, 0);
  return true;
}

// The last page loads asked for, for the test hooks; a bounded record, as the
// client asks for one at every status change for as long as it runs.
void recordPageRequest(std::string request) {
  constexpr size_t kKept = 32;
  auto& s = shell();
  std::lock_guard l(s.lock);
  if (s.pageRequests.size() == kKept) s.pageRequests.erase(s.pageRequests.begin());
  s.pageRequests.push_back(std::move(request));
}

// Brings the window in front of the current foreground window, which Windows
// allows only to a thread that shares the foreground thread's input.
void setTopWindow(HWND window) {
  const DWORD foreground = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
  const DWORD current = GetCurrentThreadId();
  const bool attached =
      foreground != 0 && foreground != current && AttachThreadInput(current, foreground, TRUE);
  ShowWindow(window, SW_SHOWNORMAL);
  SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  SetForegroundWindow(window);
  if (attached) AttachThreadInput(current, foreground, FALSE);
}

// The main window. UI thread only.
class MainWindow {
 public:
  MainWindow(HICON icon, HICON smallIcon, std::function<void()> sessionEnding)
      : icon_(icon), smallIcon_(smallIcon), sessionEnding_(std::move(sessionEnding)) {
    registerClass();
    HWND w = CreateWindowExW(0, kWindowClass, zulSys::Widen(kTitle).c_str(), kStyle, 0, 0, kWidth,
                             kHeight, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (!w)
      zulErr::Panic("[RunWindowsUI] the main window cannot be made: " +
                    zulSys::SystemErrorText(GetLastError()));
    window_.reset(w);
    menu_.reset(CreatePopupMenu());
    AppendMenuW(static_cast<HMENU>(menu_.get()), MF_STRING, kExitCommand,
                zulSys::Widen(kExitText).c_str());
  }
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  ~MainWindow() {
    // The control goes before the window it lives in.
    browser_.reset();
    if (window_) SetWindowLongPtrW(hwnd(), GWLP_USERDATA, 0);
  }

  HWND hwnd() const { return static_cast<HWND>(window_.get()); }
  HMENU menu() const { return static_cast<HMENU>(menu_.get()); }
  void SetTray(TrayIcon* tray) { tray_ = tray; }

  // No maximise box, a fixed frame and the application icon.
  void Prepare() {
    LONG_PTR style = GetWindowLongPtrW(hwnd(), GWL_STYLE);
    style &= ~static_cast<LONG_PTR>(WS_MAXIMIZEBOX | WS_THICKFRAME);
    SetWindowLongPtrW(hwnd(), GWL_STYLE, style);
    SendMessageW(hwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    SendMessageW(hwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
    SetWindowPos(hwnd(), nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  }

  // Centred on the primary screen.
  void Place() {
    const int x = GetSystemMetrics(SM_CXSCREEN) / 2 - kWidth / 2;
    const int y = GetSystemMetrics(SM_CYSCREEN) / 2 - kHeight / 2;
    SetWindowPos(hwnd(), nullptr, x, y, kWidth, kHeight, SWP_NOZORDER | SWP_NOACTIVATE);
  }

  // The browser control with the first page, or the text that tells the user
  // the pages cannot be shown.
  void OpenPages(const std::string& firstUrl) {
    RECT area;
    GetClientRect(hwnd(), &area);
    auto host = BrowserHost::Create(hwnd(), area);
    if (host) {
      browser_ = std::move(*host);
      Navigate(firstUrl, /*record=*/false);
      return;
    }
    zulLog::Log("windowsUI", "no browser control", host.error().Message());
    label_ = CreateWindowExW(0, L"STATIC", zulSys::Widen(kUnavailableText).c_str(),
                             WS_CHILD | WS_VISIBLE | SS_CENTER | SS_CENTERIMAGE, 0, 0, area.right,
                             area.bottom, hwnd(), nullptr, GetModuleHandleW(nullptr), nullptr);
    labelFont_.reset(makeLabelFont());
    SendMessageW(label_, WM_SETFONT, reinterpret_cast<WPARAM>(labelFont_.get()), FALSE);
  }

  // A load the window was asked for. Without a control there is nothing to
  // load; the request is kept all the same.
  void Navigate(const std::string& url, bool record = true) {
    if (record) recordPageRequest("navigate " + url);
    if (!browser_) return;
    if (HRESULT hr = browser_->Navigate(url); FAILED(hr))
      zulErr::Panic("[webView] navigate " + url + ": " + HresultText(hr));
  }
  void Reload() {
    recordPageRequest("reload");
    if (!browser_) return;
    if (HRESULT hr = browser_->Refresh(); FAILED(hr))
      zulErr::Panic("[webView] reload: " + HresultText(hr));
  }

  bool BrowserShown() const { return browser_ != nullptr; }
  std::string LabelText() const {
    if (!label_) return {};
    wchar_t text[256] = {};
    GetWindowTextW(label_, text, static_cast<int>(std::size(text)));
    return zulSys::Narrow(text);
  }

  bool TranslateAccelerator(MSG* msg) { return browser_ && browser_->TranslateAccelerator(msg); }

  // The first failure raised while handling a message; the loop ends on it.
  std::exception_ptr failure;

 private:
  static constexpr DWORD kStyle =
      WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;

  // A Chinese user interface font: asking for the GB2312 character set makes
  // the font mapper pick a face with the glyphs where the named one is missing.
  HFONT makeLabelFont() {
    LOGFONTW font{};
    HDC dc = GetDC(hwnd());
    font.lfHeight = -MulDiv(12, GetDeviceCaps(dc, LOGPIXELSY), 72);
    ReleaseDC(hwnd(), dc);
    font.lfWeight = FW_NORMAL;
    font.lfCharSet = GB2312_CHARSET;
    font.lfQuality = CLEARTYPE_QUALITY;
    wcscpy(font.lfFaceName, L"Microsoft YaHei");
    return CreateFontIndirectW(&font);
  }

  static void registerClass() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &MainWindow::windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      zulErr::Panic("[RunWindowsUI] the window class cannot be registered: " +
                    zulSys::SystemErrorText(GetLastError()));
  }

  // Failures must not unwind through the system's frames: the first one is
  // kept, the loop is ended, and RunWindowsUI raises it again.
  static LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    if (!self) return DefWindowProcW(w, msg, wp, lp);
    try {
      return self->handle(w, msg, wp, lp);
    } catch (...) {
      if (!self->failure) self->failure = std::current_exception();
      PostQuitMessage(2);
      return 0;
    }
  }

  LRESULT handle(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case kRunQueueMessage:
        runQueue();
        return 0;
      case kQuitMessage:
        PostQuitMessage(0);
        return 0;
      case kTrayMessage:
        onTray(static_cast<UINT>(lp));
        return 0;
      case WM_COMMAND:
        if (LOWORD(wp) == kExitCommand) {
          Exit();
          return 0;
        }
        break;
      case WM_SYSCOMMAND:
        // A fixed window: neither maximised nor resized, whatever asks.
        if ((wp & 0xFFF0) == SC_MAXIMIZE || (wp & 0xFFF0) == SC_SIZE) return 0;
        break;
      case WM_CLOSE:
        // Closing only hides: the tray icon brings the window back.
        ShowWindow(w, SW_HIDE);
        return 0;
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        info->ptMinTrackSize = info->ptMaxTrackSize = info->ptMaxSize = POINT{kWidth, kHeight};
        return 0;
      }
      case WM_SIZE: {
        RECT area{0, 0, LOWORD(lp), HIWORD(lp)};
        if (browser_) browser_->Resize(area);
        if (label_) MoveWindow(label_, 0, 0, area.right, area.bottom, TRUE);
        return 0;
      }
      case WM_SETFOCUS:
        // Keys go to the page: the control takes the focus with the window.
        if (browser_) browser_->Focus();
        return 0;
      case WM_CTLCOLORSTATIC:
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
      case WM_QUERYENDSESSION:
        // The session may end: the system shows why it waits for this window.
        // The end may still be called off, so the tunnel stays up for now.
        if (!ShutdownBlockReasonCreate(w, zulSys::Widen(kSessionEndReason).c_str()))
          zulLog::Log("windowsUI", "no shut-down reason", zulSys::SystemErrorText(GetLastError()));
        return TRUE;
      case WM_ENDSESSION:
        onEndSession(w, wp != FALSE);
        return 0;
      default:
        if (msg == taskbarCreated_ && tray_) {
          tray_->Restore();
          return 0;
        }
        break;
    }
    return DefWindowProcW(w, msg, wp, lp);
  }

  void runQueue() {
    std::deque<UiWork> batch;
    {
      auto& s = shell();
      std::lock_guard l(s.lock);
      batch.swap(s.work);
    }
    for (auto& work : batch) work(*this);
  }

  // The process ends as soon as this returns after a session end: the
  // disconnect (bounded by its owner) has finished by then. A failure is
  // logged; it must not end the loop before the disconnect.
  void onEndSession(HWND w, bool ending) {
    if (ending && sessionEnding_) {
      zulLog::Log("windowsUI", "session ends");
      (void)zulErr::PanicToErrorAndLog(sessionEnding_);
    }
    ShutdownBlockReasonDestroy(w);
  }

  // Left button: the window to the front (shown again when it was hidden).
  // Right button: the menu with "退出" at the cursor.
  void onTray(UINT mouse) {
    if (mouse == WM_LBUTTONDOWN) {
      if (IsWindowVisible(hwnd())) {
        setTopWindow(hwnd());
        SetFocus(hwnd());
      } else {
        Prepare();
        ShowWindow(hwnd(), SW_SHOW);
      }
    } else if (mouse == WM_RBUTTONUP) {
      POINT at;
      GetCursorPos(&at);
      // The menu closes when the user clicks elsewhere only if the window is
      // in front; the empty message afterwards lets it close at once.
      SetForegroundWindow(hwnd());
      TrackPopupMenuEx(menu(), TPM_RIGHTBUTTON, at.x, at.y, hwnd(), nullptr);
      PostMessageW(hwnd(), WM_NULL, 0, 0);
    }
  }

  HICON icon_;
  HICON smallIcon_;
  std::function<void()> sessionEnding_;
  zulSys::UniqueWinGdi labelFont_;  // outlives the window that uses it
  zulSys::UniqueWinWindow window_;
  zulSys::UniqueWinMenu menu_;
  std::unique_ptr<BrowserHost> browser_;
  HWND label_ = nullptr;  // child of the window, destroyed with it
  TrayIcon* tray_ = nullptr;
  const UINT taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
};

// COM and OLE for the UI thread (the browser control needs a single-threaded
// apartment).
class OleSession {
 public:
  OleSession() {
    if (HRESULT hr = OleInitialize(nullptr); FAILED(hr))
      zulErr::Panic("[RunWindowsUI] OleInitialize: " + HresultText(hr));
  }
  ~OleSession() { OleUninitialize(); }
  OleSession(const OleSession&) = delete;
  OleSession& operator=(const OleSession&) = delete;
};

zulSys::UniqueWinIcon mustLoadAppIcon(int size) {
  HANDLE icon = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAppIconId), IMAGE_ICON,
                           size, size, LR_DEFAULTCOLOR);
  if (!icon)
    zulErr::Panic("[RunWindowsUI] the application icon cannot be loaded: " +
                  zulSys::SystemErrorText(GetLastError()));
  return zulSys::UniqueWinIcon(icon);
}

zulSys::UniqueWinIcon mustTrayImage(const char* name, int size) {
  auto icon = IconFromPng(Generated::MustGetByteByName(name), size);
  if (!icon) zulErr::Panic("[RunWindowsUI] " + std::string(name) + ": " + icon.error().Message());
  return std::move(*icon);
}

// Makes the window reachable for other tasks while the loop runs, and takes a
// quit that came while the shell was being built.
class Published {
 public:
  explicit Published(MainWindow& ui) {
    auto& s = shell();
    std::lock_guard l(s.lock);
    const HWND window = ui.hwnd();
    s.window = window;
    s.ui = &ui;
    s.pageRequests.clear();
    if (s.quitPending) {
      s.quitPending = false;
      PostMessageW(window, kQuitMessage, 0, 0);
    }
  }
  ~Published() {
    auto& s = shell();
    std::lock_guard l(s.lock);
    s.window = nullptr;
    s.ui = nullptr;
    s.work.clear();
  }
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;
};

void runLoop(MainWindow& window) {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST &&
        window.TranslateAccelerator(&msg))
      continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Builds the shell, runs the loop, takes everything down again; returns the
// failure that ended the loop, if one did.
std::exception_ptr runShell(const std::string& firstUrl, std::function<void()> sessionEnding) {
  OleSession ole;
  auto icon = mustLoadAppIcon(GetSystemMetrics(SM_CXICON));
  auto smallIcon = mustLoadAppIcon(GetSystemMetrics(SM_CXSMICON));
  tevCommon::GettevCommonViewResource();
  const int traySize = GetSystemMetrics(SM_CXSMICON);
  auto niIconActive = mustTrayImage("MenuIconWin.png", traySize);
  auto niIconDisActive = mustTrayImage("MenuIconDisabledWin.png", traySize);

  MainWindow window(static_cast<HICON>(icon.get()), static_cast<HICON>(smallIcon.get()),
                    std::move(sessionEnding));
  TrayIcon tray(window.hwnd(), static_cast<HICON>(niIconActive.get()),
                static_cast<HICON>(niIconDisActive.get()));
  window.SetTray(&tray);
  SetStatusBarDisActive();
  window.Prepare();
  window.Place();
  ShowWindow(window.hwnd(), SW_SHOW);
  window.OpenPages(firstUrl);
  UpdateWindow(window.hwnd());

  Published published(window);
  runLoop(window);
  return window.failure;
}

}  // namespace

void RunWindowsUI(const std::string& firstUrl, std::function<void()> sessionEnding) {
  auto& s = shell();
  {
    std::lock_guard l(s.lock);
    if (s.quitPending) {
      s.quitPending = false;
      return;
    }
    if (s.running) zulErr::Panic("[RunWindowsUI] the shell runs already");
    s.running = true;
  }
  std::exception_ptr failure;
  try {
    failure = runShell(firstUrl, std::move(sessionEnding));
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard l(s.lock);
    s.running = false;
    s.quitPending = false;
  }
  if (failure) std::rethrow_exception(failure);
}

void RefreshPage() {
  queueForUi([](MainWindow& w) { w.Reload(); });
}

void SetStatusBarActive() {
  setTrayImage(true, "SetStatusBarActive");
}

void SetStatusBarDisActive() {
  setTrayImage(false, "SetStatusBarDisActive");
}

void Exit() {
  auto& s = shell();
  std::lock_guard l(s.lock);
  // A window message, unlike a thread message, survives the modal loops of
  // menus and message boxes on the UI thread.
  if (s.window)
    PostMessageW(s.window, kQuitMessage, 0, 0);
  else
    s.quitPending = true;
}

void BackgroundEnded() {}

void ShowStartFailure() {
  ShowMessageBox(kStartFailureCaption, kStartFailureText, MB_OK | MB_ICONERROR);
}

void ShowFailure(const std::string& error) {
  ShowMessageBox(kStartFailureCaption, kFailureText + error, MB_OK | MB_ICONERROR);
}

void ShowAlreadyRunning() {
  ShowMessageBox(kAlreadyRunningCaption, kAlreadyRunningText, MB_OK | MB_ICONINFORMATION);
}

int ShowMessageBox(const std::string& caption, const std::string& text, UINT style) {
  MessageBoxFunc answer;
  {
    auto& s = shell();
    std::lock_guard l(s.lock);
    answer = s.messageBox;
  }
  if (answer) return answer(MessageBoxCall{caption, text, style});
  return MessageBoxW(nullptr, zulSys::Widen(text).c_str(), zulSys::Widen(caption).c_str(), style);
}

void SetMessageBoxForTest(MessageBoxFunc answer) {
  auto& s = shell();
  std::lock_guard l(s.lock);
  s.messageBox = std::move(answer);
}

namespace platform {

void QueueNavigate(const std::string& url) {
  queueForUi([url](MainWindow& w) { w.Navigate(url); });
}

bool AskDriverInstall(const std::string& text) {
  return ShowMessageBox(kDriverCaption, text, MB_OK | MB_ICONINFORMATION) == IDOK;
}

}  // namespace platform

namespace testing {

HWND MainWindow() {
  auto& s = shell();
  std::lock_guard l(s.lock);
  return s.window;
}

bool WaitUntilRunning(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!MainWindow()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    Sleep(5);
  }
  return true;
}

bool RunOnUiThread(std::function<void()> fn, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  if (!queueForUi([fn = std::move(fn), done](windowsUI::MainWindow&) {
        fn();
        done->set_value();
      }))
    return false;
  return ran.wait_for(limit) == std::future_status::ready;
}

TrayImage CurrentTrayImage() {
  auto& s = shell();
  std::lock_guard l(s.lock);
  return s.trayImage;
}

namespace {

windowsUI::MainWindow* uiWindow() {
  auto& s = shell();
  std::lock_guard l(s.lock);
  if (s.ui && GetCurrentThreadId() != GetWindowThreadProcessId(s.window, nullptr))
    zulErr::Panic("[windowsUI::testing] the window is for the UI thread only");
  return s.ui;
}

}  // namespace

bool BrowserShown() {
  auto* w = uiWindow();
  return w && w->BrowserShown();
}

std::string UnavailableText() {
  auto* w = uiWindow();
  return w ? w->LabelText() : std::string();
}

std::vector<std::string> PageRequests() {
  auto& s = shell();
  std::lock_guard l(s.lock);
  return s.pageRequests;
}

}  // namespace testing
}  // namespace windowsUI
