// The Windows shell under a real window system (wine with an X display): the
// shell runs on a thread of its own, as on the client's UI thread, and the test
// drives it through the messages the system and the user would send. Waits are
// bounded and return as soon as what they wait for has happened.
#include <windows.h>
// windows.h first: the shell and imaging headers need its types.
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <wincodec.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Velmar/client/tevWinUI/windowsUI/driverInstall.h"
#include "Velmar/client/tevWinUI/windowsUI/windowsUI.h"
#include "Velmar/client/tevWinUI/windowsUI/windowsUIHooks_windows.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulSecureDir/zulSecureDirTesting_windows.h"
#include "zul/zulSys/ComPtr.h"
#include "zul/zulSys/UniqueHandle.h"
#include "zul/zulSys/zulSys.h"
#include "zul/zulTesting/zulTesting.h"
#include "zul/zulWindowsUI/zulWindowsUI.h"
#include "zulSettings/Settings.h"

namespace {

using namespace std::chrono_literals;
namespace hooks = windowsUI::testing;
using hooks::TrayImage;

constexpr auto kLimit = 60s;  // generous: wine and two shared cores are slow
const std::string kFirstUrl = "http://127.0.0.1:51943/?launch=first";
const std::string kRoot = "http://127.0.0.1:51943";

// RunWindowsUI on a thread of its own; ended (Exit) and joined at the end.
class ShellRun {
 public:
  explicit ShellRun(std::string url, std::function<void()> sessionEnding = {})
      : done_(std::async(std::launch::async,
                         [url, sessionEnding] { windowsUI::RunWindowsUI(url, sessionEnding); })) {}
  ~ShellRun() {
    if (done_.valid() && !Ended(0ms)) {
      windowsUI::Exit();
      done_.wait();
    }
  }
  bool Ended(std::chrono::milliseconds limit) {
    return done_.wait_for(limit) == std::future_status::ready;
  }
  // Raises what RunWindowsUI raised.
  void Get() { done_.get(); }

 private:
  std::future<void> done_;
};

bool OnUi(std::function<void()> fn) {
  return hooks::RunOnUiThread(std::move(fn), kLimit);
}

// Work queued before this marker has run once it returns.
void FlushUi() {
  ASSERT_TRUE(OnUi([] {}));
}

bool WaitFor(const std::function<bool()>& done) {
  return zulTesting::WaitUntil(done, kLimit);
}

std::string WindowText(HWND w) {
  wchar_t text[256] = {};
  GetWindowTextW(w, text, static_cast<int>(std::size(text)));
  return zulSys::Narrow(text);
}

// The driver key that the development installer writes, cleared around a test.
void ClearDriverKey() {
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, zulSys::Widen(zulSettings::tapUninstallKey).c_str(),
                  KEY_WOW64_64KEY, 0);
}

using zulSecureDirTesting::CreationSecurityKept;
using zulSecureDirTesting::DaclOf;

// What each driver installer run looked like while the installer ran: its
// path, its folder's DACL, and what a writer and a deleter of the file got.
struct InstallerRun {
  std::filesystem::path path;
  std::string folderDacl;
  DWORD writeError = 0;
  DWORD deleteError = 0;
};
class InstallerRuns {
 public:
  InstallerRuns() {
    windowsUI::testing::SetInstallerStartedForTest([this](const std::string& path) {
      InstallerRun r;
      r.path = zulSys::Widen(path);
      r.folderDacl = DaclOf(r.path.parent_path());
      HANDLE w = CreateFileW(r.path.wstring().c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
      r.writeError = w == INVALID_HANDLE_VALUE ? GetLastError() : 0;
      if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
      r.deleteError = DeleteFileW(r.path.wstring().c_str()) ? 0 : GetLastError();
      std::lock_guard l(lock_);
      runs_.push_back(std::move(r));
    });
  }
  ~InstallerRuns() { windowsUI::testing::SetInstallerStartedForTest(nullptr); }
  std::vector<InstallerRun> Take() {
    std::lock_guard l(lock_);
    return std::exchange(runs_, {});
  }

 private:
  std::mutex lock_;
  std::vector<InstallerRun> runs_;
};

// The boxes the shell shows, answered with OK, with the tray image at the time.
struct BoxRecord {
  windowsUI::MessageBoxCall call;
  TrayImage trayWhenShown;
};
class Boxes {
 public:
  Boxes() {
    windowsUI::SetMessageBoxForTest([this](const windowsUI::MessageBoxCall& c) {
      std::lock_guard l(lock_);
      shown_.push_back({c, hooks::CurrentTrayImage()});
      return IDOK;
    });
  }
  ~Boxes() { windowsUI::SetMessageBoxForTest(nullptr); }
  std::vector<BoxRecord> Take() {
    std::lock_guard l(lock_);
    return std::exchange(shown_, {});
  }

 private:
  std::mutex lock_;
  std::vector<BoxRecord> shown_;
};

tevCommon::UiStatus Status(std::string_view connect, std::string lastError = "") {
  tevCommon::UiStatus s;
  s.ConnectStatus = kwVpnCommon::VpnClientStatus(connect);
  s.LastError = std::move(lastError);
  return s;
}

// From another task, as the web actions and the VPN callbacks call it.
void FromTask(std::function<void()> fn) {
  std::thread(std::move(fn)).join();
}

// What the screen shows inside `r`, as a PNG file (a test artefact).
void SaveScreenPng(const RECT& r, const std::filesystem::path& file) {
  const int w = r.right - r.left, h = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  zulSys::UniqueWinGdi bitmap(CreateCompatibleBitmap(screen, w, h));
  HGDIOBJ old = SelectObject(mem, bitmap.get());
  BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  SelectObject(mem, old);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  std::vector<BYTE> pixels(static_cast<size_t>(w) * h * 4);
  GetDIBits(mem, static_cast<HBITMAP>(bitmap.get()), 0, h, pixels.data(), &bi, DIB_RGB_COLORS);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);

  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zulSys::ComPtr<IWICImagingFactory> factory;
  ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IWICImagingFactory, factory.putVoid())));
  zulSys::ComPtr<IWICBitmap> image;
  ASSERT_TRUE(SUCCEEDED(factory->CreateBitmapFromMemory(w, h, GUID_WICPixelFormat32bppBGR, w * 4,
                                                        static_cast<UINT>(pixels.size()),
                                                        pixels.data(), image.put())));
  zulSys::ComPtr<IWICStream> stream;
  ASSERT_TRUE(SUCCEEDED(factory->CreateStream(stream.put())));
  ASSERT_TRUE(SUCCEEDED(stream->InitializeFromFilename(file.wstring().c_str(), GENERIC_WRITE)));
  zulSys::ComPtr<IWICBitmapEncoder> encoder;
  ASSERT_TRUE(SUCCEEDED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put())));
  ASSERT_TRUE(SUCCEEDED(encoder->Initialize(stream.get(), WICBitmapEncoderNoCache)));
  zulSys::ComPtr<IWICBitmapFrameEncode> frame;
  ASSERT_TRUE(SUCCEEDED(encoder->CreateNewFrame(frame.put(), nullptr)));
  ASSERT_TRUE(SUCCEEDED(frame->Initialize(nullptr)));
  ASSERT_TRUE(SUCCEEDED(frame->WriteSource(image.get(), nullptr)));
  ASSERT_TRUE(SUCCEEDED(frame->Commit()));
  ASSERT_TRUE(SUCCEEDED(encoder->Commit()));
}

// The source tree as wine sees it (drive Z: is the Unix root).
std::filesystem::path ArtifactDir() {
  std::string unix = std::string(PALLOWIN_SOURCE_DIR) + "/artifacts/winui";
  std::filesystem::path dir("Z:" + unix);
  std::filesystem::create_directories(dir);
  return dir;
}

// Whether `front` comes before `back` in the order of the top-level windows.
bool InFrontOf(HWND front, HWND back) {
  std::vector<HWND> order;
  EnumWindows(
      [](HWND w, LPARAM out) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(out)->push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&order));
  auto f = std::find(order.begin(), order.end(), front);
  auto b = std::find(order.begin(), order.end(), back);
  return f != order.end() && b != order.end() && f < b;
}

HWND FindVisibleMenu() {
  HWND found = nullptr;
  EnumWindows(
      [](HWND w, LPARAM out) -> BOOL {
        wchar_t cls[32] = {};
        GetClassNameW(w, cls, 32);
        if (std::wstring(cls) == L"#32768" && IsWindowVisible(w)) {
          *reinterpret_cast<HWND*>(out) = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

TEST(WindowsUI, ExitBeforeTheLoopIsServedWhenItStarts) {
  windowsUI::Exit();
  ShellRun run(kFirstUrl);
  ASSERT_TRUE(run.Ended(kLimit));
  run.Get();
  EXPECT_EQ(hooks::MainWindow(), nullptr);
  EXPECT_EQ(hooks::CurrentTrayImage(), TrayImage::None);
  // The quit was taken: the next shell runs until told again.
  ShellRun next(kFirstUrl);
  ASSERT_TRUE(hooks::WaitUntilRunning(kLimit));
  EXPECT_FALSE(next.Ended(0ms));
}

TEST(WindowsUI, WindowTrayPagesAndTheDriverRepair) {
  ClearDriverKey();
  Boxes boxes;
  ShellRun run(kFirstUrl);
  ASSERT_TRUE(hooks::WaitUntilRunning(kLimit));
  const HWND w = hooks::MainWindow();

  // The window: title, fixed 690 x 590, centred, no maximise box, fixed frame,
  // the application icon; the tray starts "not connected".
  EXPECT_EQ(WindowText(w), "Pallowin加速器");
  RECT r;
  ASSERT_TRUE(GetWindowRect(w, &r));
  const RECT centred{
      GetSystemMetrics(SM_CXSCREEN) / 2 - 345, GetSystemMetrics(SM_CYSCREEN) / 2 - 295,
      GetSystemMetrics(SM_CXSCREEN) / 2 + 345, GetSystemMetrics(SM_CYSCREEN) / 2 + 295};
  EXPECT_TRUE(EqualRect(&r, &centred))
      << r.left << "," << r.top << " " << r.right << "," << r.bottom;
  const LONG_PTR style = GetWindowLongPtrW(w, GWL_STYLE);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_FALSE(style & WS_THICKFRAME);
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_NE(SendMessageW(w, WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_EQ(hooks::CurrentTrayImage(), TrayImage::DisActive);
  MINMAXINFO limits{};
  SendMessageW(w, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  EXPECT_EQ(limits.ptMinTrackSize.x, 690);
  EXPECT_EQ(limits.ptMaxTrackSize.x, 690);
  EXPECT_EQ(limits.ptMinTrackSize.y, 590);
  EXPECT_EQ(limits.ptMaxTrackSize.y, 590);
  SendMessageW(w, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
  RECT after;
  GetWindowRect(w, &after);
  EXPECT_TRUE(EqualRect(&after, &centred)) << "maximising changed the window";

  // The pages, or on a machine without a browser control (wine without its
  // HTML engine) the text that says they cannot be shown.
  bool browser = false;
  std::string text;
  ASSERT_TRUE(OnUi([&] {
    browser = hooks::BrowserShown();
    text = hooks::UnavailableText();
    RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  }));
  if (browser) {
    EXPECT_EQ(text, "");
  } else {
    EXPECT_EQ(text, "无法显示页面：本机的网页浏览组件不可用。");
  }
  std::cout << "browser control: " << (browser ? "shown" : "not available, text shown") << "\n";
  SaveScreenPng(r, ArtifactDir() / "window.png");

  // Closing hides; the loop and the tray stay. A left click on the tray icon
  // shows the window again where it was.
  SendMessageW(w, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindowVisible(w));
  EXPECT_TRUE(IsWindow(w));
  EXPECT_EQ(hooks::CurrentTrayImage(), TrayImage::DisActive);
  SendMessageW(w, windowsUI::kTrayMessage, windowsUI::kTrayIconId, WM_RBUTTONDOWN);
  EXPECT_FALSE(IsWindowVisible(w)) << "only the left button shows the window";
  SendMessageW(w, windowsUI::kTrayMessage, windowsUI::kTrayIconId, WM_LBUTTONDOWN);
  EXPECT_TRUE(IsWindowVisible(w));
  GetWindowRect(w, &after);
  EXPECT_TRUE(EqualRect(&after, &centred));

  // Visible but behind another window: the left click brings it to the front.
  zulSys::UniqueWinWindow other(CreateWindowExW(0, L"STATIC", L"other", WS_POPUP | WS_VISIBLE, 0, 0,
                                                200, 200, nullptr, nullptr, nullptr, nullptr));
  SetForegroundWindow(static_cast<HWND>(other.get()));
  ASSERT_EQ(GetForegroundWindow(), other.get());
  ASSERT_TRUE(InFrontOf(static_cast<HWND>(other.get()), w));
  SendMessageW(w, windowsUI::kTrayMessage, windowsUI::kTrayIconId, WM_LBUTTONDOWN);
  EXPECT_TRUE(InFrontOf(w, static_cast<HWND>(other.get())));
  other.reset();

  // Status updates from other tasks: the tray image follows the status at
  // once, the page is loaded again from the root on the UI thread.
  FromTask([] { windowsUI::UpdateStatus(Status("Connected")); });
  EXPECT_EQ(hooks::CurrentTrayImage(), TrayImage::Active);
  FromTask([] { windowsUI::UpdateStatus(Status("Connecting")); });
  EXPECT_EQ(hooks::CurrentTrayImage(), TrayImage::DisActive);
  FromTask([] { windowsUI::RefreshPage(); });
  FromTask([] { windowsUI::SetStatusBarActive(); });
  EXPECT_EQ(hooks::CurrentTrayImage(), TrayImage::Active);
  FlushUi();
  EXPECT_EQ(hooks::PageRequests(),
            (std::vector<std::string>{"navigate " + kRoot, "navigate " + kRoot, "reload"}));
  EXPECT_TRUE(boxes.Take().empty()) << "no error, no box";

  // Another error: no box. "EstablishTunError": the repair box, before the
  // tray image is set; OK runs the installer, which records the driver.
  FromTask([] { windowsUI::UpdateStatus(Status("DisConnected", "ConnectServerError")); });
  EXPECT_TRUE(boxes.Take().empty());
  FromTask([] { windowsUI::SetStatusBarActive(); });
  InstallerRuns runs;
  FromTask([] { windowsUI::UpdateStatus(Status("DisConnected", "EstablishTunError")); });
  auto shown = boxes.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].call.Caption, "驱动安装提示");
  EXPECT_EQ(shown[0].call.Text, "检测到驱动异常,为保证正常使用,请重新安装驱动!");
  EXPECT_EQ(shown[0].call.Style, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
  EXPECT_EQ(shown[0].trayWhenShown, TrayImage::Active);
  EXPECT_EQ(hooks::CurrentTrayImage(), TrayImage::DisActive);
  EXPECT_EQ(zulWindowsUI::GetReg("HKLM", zulSettings::tapUninstallKey, "DisplayName").value(),
            "TAP-Windows 9.21.1");
  EXPECT_EQ(runs.Take().size(), 1u) << "one installer run";
  ClearDriverKey();

  // The tray menu (right button): one entry, "退出", which ends the loop.
  PostMessageW(w, windowsUI::kTrayMessage, windowsUI::kTrayIconId, WM_RBUTTONUP);
  HWND menu = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (menu = FindVisibleMenu()) != nullptr; }));
  HMENU items = reinterpret_cast<HMENU>(SendMessageW(menu, MN_GETHMENU, 0, 0));
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(GetMenuItemCount(items), 1);
  wchar_t entry[32] = {};
  GetMenuStringW(items, 0, entry, 32, MF_BYPOSITION);
  EXPECT_EQ(zulSys::Narrow(entry), "退出");
  RECT menuRect;
  GetWindowRect(menu, &menuRect);
  RedrawWindow(menu, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  SaveScreenPng(menuRect, ArtifactDir() / "tray-menu.png");
  PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
  PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
  ASSERT_TRUE(run.Ended(kLimit));
  run.Get();
  EXPECT_FALSE(IsWindow(w));
  EXPECT_EQ(hooks::CurrentTrayImage(), TrayImage::None);
  EXPECT_EQ(hooks::MainWindow(), nullptr);
}

TEST(WindowsUI, ExitFromAnotherTaskEndsTheLoopAndRemovesTheShell) {
  ShellRun run(kFirstUrl);
  ASSERT_TRUE(hooks::WaitUntilRunning(kLimit));
  const HWND w = hooks::MainWindow();
  EXPECT_EQ(hooks::CurrentTrayImage(), TrayImage::DisActive);
  FromTask([] { windowsUI::Exit(); });
  ASSERT_TRUE(run.Ended(kLimit));
  run.Get();
  EXPECT_FALSE(IsWindow(w));
  EXPECT_EQ(hooks::CurrentTrayImage(), TrayImage::None);
  // Without a shell the calls of other tasks do nothing and raise nothing.
  windowsUI::SetStatusBarActive();
  windowsUI::RefreshPage();
  EXPECT_EQ(hooks::CurrentTrayImage(), TrayImage::None);
}

// A failure on the UI thread (a page load the control refuses) must not cross
// the system's frames: the loop ends and RunWindowsUI raises it, which ends
// the process in main.
TEST(WindowsUI, AFailureOnTheUiThreadEndsTheLoopAndIsRaised) {
  ShellRun run(kFirstUrl);
  ASSERT_TRUE(hooks::WaitUntilRunning(kLimit));
  hooks::RunOnUiThread([] { zulErr::Panic("[webView] navigate: refused"); }, 0ms);
  ASSERT_TRUE(run.Ended(kLimit));
  try {
    run.Get();
    ADD_FAILURE() << "RunWindowsUI returned normally";
  } catch (const zulErr::Raised& r) {
    EXPECT_EQ(r.error().Message(), "[webView] navigate: refused");
  }
  EXPECT_EQ(hooks::CurrentTrayImage(), TrayImage::None);
  EXPECT_EQ(hooks::MainWindow(), nullptr);
}

TEST(WindowsUI, DriverBoxesAndTheInstallerRun) {
  ClearDriverKey();
  Boxes boxes;
  // First installation: its box, then the installer, which records the driver.
  FromTask([] { windowsUI::InstallVpnDriver(); });
  auto shown = boxes.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].call.Caption, "驱动安装提示");
  EXPECT_EQ(shown[0].call.Text, "使用Pallowin加速器需首先安装驱动程序");
  EXPECT_EQ(shown[0].call.Style, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
  EXPECT_EQ(zulWindowsUI::GetReg("HKLM", zulSettings::tapUninstallKey, "DisplayName").value(),
            "TAP-Windows 9.21.1");
  ClearDriverKey();

  // A box that could not be shown (0) runs no installer.
  windowsUI::SetMessageBoxForTest([](const windowsUI::MessageBoxCall&) { return 0; });
  windowsUI::RecoverVpnDriver();
  EXPECT_FALSE(zulWindowsUI::GetReg("HKLM", zulSettings::tapUninstallKey, "DisplayName"));
  windowsUI::SetMessageBoxForTest(nullptr);

  // Every run makes a new folder under Program Files: folders of the same
  // base name that someone prepared (with an installer of their own) are
  // never used. While the installer runs, its folder admits only the system
  // and administrators, and the file is held: nobody can change or delete it.
  // Two at once run one after the other; file and folder go afterwards.
  const std::filesystem::path programFiles =
      zulSys::Widen(windowsUI::DriverInstallerParents().at(0));
  const std::filesystem::path programData =
      zulSys::Widen(windowsUI::DriverInstallerParents().at(1));
  EXPECT_EQ(programFiles.string(), "C:\\Program Files");
  EXPECT_EQ(programData.string(), "C:\\ProgramData");
  std::vector<std::filesystem::path> planted;
  for (const auto& parent : {programFiles, programData}) {
    for (const char* name : {"Pallowin", "Pallowin-0"}) {
      planted.push_back(parent / name / "vpn_drive.exe");
      std::filesystem::create_directories(planted.back().parent_path());
      std::ofstream(planted.back()) << "an installer of someone else";
    }
  }
  InstallerRuns runs;
  std::thread a([] { windowsUI::DoDriverInstall(); });
  std::thread b([] { windowsUI::DoDriverInstall(); });
  a.join();
  b.join();
  EXPECT_EQ(zulWindowsUI::GetReg("HKLM", zulSettings::tapUninstallKey, "DisplayName").value(),
            "TAP-Windows 9.21.1");
  auto seen = runs.Take();
  ASSERT_EQ(seen.size(), 2u);
  const bool securityKept = CreationSecurityKept(programFiles);
  EXPECT_NE(seen[0].path, seen[1].path);
  for (const auto& run : seen) {
    SCOPED_TRACE(run.path.string());
    const std::string folder = run.path.parent_path().filename().string();
    EXPECT_EQ(run.path.parent_path().parent_path(), programFiles);
    EXPECT_EQ(folder.size(), std::string("Pallowin-").size() + 32);
    EXPECT_TRUE(folder.starts_with("Pallowin-"));
    EXPECT_EQ(run.path.filename().string(), "vpn_drive.exe");
    if (securityKept) EXPECT_EQ(run.folderDacl, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_EQ(run.writeError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(run.deleteError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(std::filesystem::exists(run.path.parent_path())) << "removed after the run";
  }
  for (const auto& p : planted) {
    std::string content;
    std::getline(std::ifstream(p), content);
    EXPECT_EQ(content, "an installer of someone else") << p;
    std::filesystem::remove_all(p.parent_path());
  }
  ClearDriverKey();
}

// An installer that cannot be written is not a success: the first
// installation raises it (the connect request answers it) and leaves the tray
// alone; the repair on the tunnel's callback logs it and raises nothing.
TEST(WindowsUI, AnInstallerThatCannotBeWrittenIsReported) {
  ClearDriverKey();
  const std::string missing =
      (std::filesystem::temp_directory_path() / "windowsUI-no-such-parent").string();
  std::filesystem::remove_all(missing);
  hooks::SetInstallerParentsForTest(std::vector<std::string>{missing});
  struct Restore {
    ~Restore() { hooks::SetInstallerParentsForTest(std::nullopt); }
  } restore;
  ShellRun run(kFirstUrl);
  ASSERT_TRUE(hooks::WaitUntilRunning(kLimit));
  Boxes boxes;
  InstallerRuns runs;

  std::string raised = "nothing raised";
  FromTask([&] {
    try {
      windowsUI::InstallVpnDriver();
    } catch (const zulErr::Raised& r) {
      raised = r.error().Message();
    }
  });
  EXPECT_TRUE(raised.starts_with("mkdir " + missing + "\\Pallowin-*: ")) << raised;
  EXPECT_EQ(boxes.Take().size(), 1u);
  EXPECT_EQ(hooks::CurrentTrayImage(), TrayImage::DisActive);

  EXPECT_NO_THROW(FromTask([] { windowsUI::RecoverVpnDriver(); }));
  EXPECT_EQ(boxes.Take().size(), 1u);
  auto st = windowsUI::DoDriverInstall();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("mkdir " + missing)) << st.error().Message();

  EXPECT_TRUE(runs.Take().empty());
  EXPECT_FALSE(zulWindowsUI::GetReg("HKLM", zulSettings::tapUninstallKey, "DisplayName"));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Windows ends the process soon after the window has answered the end of the
// session: the disconnect runs on the UI thread before the answer, and only
// when the session really ends (a query can still be called off).
TEST(WindowsUI, SessionEndRunsTheDisconnectBeforeTheWindowAnswers) {
  struct Case {
    const char* name;
    bool raises;
  };
  for (const Case c : {Case{"disconnects", false}, Case{"raises", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    std::atomic<bool> finished{false};
    std::atomic<DWORD> thread{0};
    ShellRun run(kFirstUrl, [&, raises = c.raises] {
      ++calls;
      thread = GetCurrentThreadId();
      std::this_thread::sleep_for(300ms);  // a disconnect takes a while
      finished = true;
      if (raises) zulErr::Panic("[disconnect] the tunnel client failed");
    });
    ASSERT_TRUE(hooks::WaitUntilRunning(kLimit));
    const HWND w = hooks::MainWindow();

    EXPECT_EQ(SendMessageW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE)
        << "the session may end";
    EXPECT_EQ(calls.load(), 0) << "a query alone leaves the tunnel up";
    SendMessageW(w, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
    EXPECT_EQ(calls.load(), 0) << "the end was called off";

    EXPECT_EQ(SendMessageW(w, WM_QUERYENDSESSION, 0, 0), TRUE);
    SendMessageW(w, WM_ENDSESSION, TRUE, 0);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(finished.load()) << "the window answered before the disconnect had finished";
    EXPECT_EQ(thread.load(), GetWindowThreadProcessId(w, nullptr));
    // The loop still runs (the system ends the process, not the window).
    EXPECT_FALSE(run.Ended(0ms));
    EXPECT_TRUE(OnUi([] {}));
    windowsUI::Exit();
    ASSERT_TRUE(run.Ended(kLimit));
    run.Get();
  }
}

TEST(WindowsUI, StartFailureNotice) {
  Boxes boxes;
  windowsUI::ShowStartFailure();
  auto shown = boxes.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].call.Caption, "Pallowin加速器");
  EXPECT_EQ(shown[0].call.Text,
            "Pallowin加速器无法启动：本机控制端口不可用，可能已被其他程序占用。");
  EXPECT_EQ(shown[0].call.Style, static_cast<UINT>(MB_OK | MB_ICONERROR));

  windowsUI::ShowFailure("[tray] Shell_NotifyIconW: failed");
  shown = boxes.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].call.Caption, "Pallowin加速器");
  EXPECT_EQ(shown[0].call.Text, "Pallowin加速器出错，已退出：[tray] Shell_NotifyIconW: failed");
  EXPECT_EQ(shown[0].call.Style, static_cast<UINT>(MB_OK | MB_ICONERROR));
}

TEST(WindowsUI, AlreadyRunningNotice) {
  Boxes boxes;
  windowsUI::ShowAlreadyRunning();
  auto shown = boxes.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].call.Caption, "提示");
  EXPECT_EQ(shown[0].call.Text, "已有一只Pallowin正在运行");
  EXPECT_EQ(shown[0].call.Style, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
}

}  // namespace
