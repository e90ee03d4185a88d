// windows.h comes first: shellapi.h needs its definitions.
#include <windows.h>

#include <exdisp.h>
#include <objbase.h>
#include <oleauto.h>
#include <servprov.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>

#include "zul/zulSys/ComPtr.h"
#include "zul/zulSys/zulSys.h"
#include "zul/zulWebBrowser/zulWebBrowser.h"

namespace zulWebBrowser {

zulErr::Status WithComOnThread(const std::function<zulErr::Status()>& fn) {
  const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // S_OK and S_FALSE both count one initialisation to undo; a thread already in
  // the multithreaded apartment (RPC_E_CHANGED_MODE) keeps it, which serves as well.
  struct Undo {
    bool owed;
    ~Undo() {
      if (owed) ::CoUninitialize();
    }
  } undo{SUCCEEDED(hr)};
  if (FAILED(hr) && hr != RPC_E_CHANGED_MODE)
    return zulErr::Fail("CoInitializeEx: error " + std::to_string(static_cast<unsigned long>(hr)));
  return fn();
}

namespace {

using zulSys::ComPtr;

// Asks the desktop's shell (the user's explorer, not elevated) to open `url`,
// so that a browser started for it runs with the user's ordinary rights
// rather than the client's administrator rights. Fails when there is no
// desktop shell to ask (another shell, a service session, some emulators).
zulErr::Status openThroughDesktopShell(const std::wstring& url) {
  auto fail = [](const char* step, HRESULT hr) {
    return zulErr::Fail(std::string("desktop shell: ") + step + ": error " +
                        std::to_string(static_cast<unsigned long>(hr)));
  };
  ComPtr<IShellWindows> windows;
  HRESULT hr = ::CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER,
                                  IID_IShellWindows, windows.putVoid());
  if (FAILED(hr) || !windows) return fail("ShellWindows", hr);
  VARIANT loc, root;
  ::VariantInit(&loc);
  ::VariantInit(&root);
  loc.vt = VT_I4;
  loc.lVal = CSIDL_DESKTOP;
  long hwnd = 0;
  ComPtr<IDispatch> desktop;
  hr = windows->FindWindowSW(&loc, &root, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, desktop.put());
  if (hr != S_OK || !desktop) return fail("FindWindowSW", hr);
  ComPtr<IServiceProvider> services;
  hr = desktop->QueryInterface(IID_IServiceProvider, services.putVoid());
  if (FAILED(hr)) return fail("IServiceProvider", hr);
  ComPtr<IShellBrowser> browser;
  hr = services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.putVoid());
  if (FAILED(hr)) return fail("top-level browser", hr);
  ComPtr<IShellView> view;
  hr = browser->QueryActiveShellView(view.put());
  if (FAILED(hr) || !view) return fail("active view", hr);
  ComPtr<IDispatch> background;
  hr = view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.putVoid());
  if (FAILED(hr)) return fail("view background", hr);
  ComPtr<IShellFolderViewDual> folderView;
  hr = background->QueryInterface(IID_IShellFolderViewDual, folderView.putVoid());
  if (FAILED(hr)) return fail("folder view", hr);
  ComPtr<IDispatch> app;
  hr = folderView->get_Application(app.put());
  if (FAILED(hr) || !app) return fail("application", hr);
  ComPtr<IShellDispatch2> shell;
  hr = app->QueryInterface(IID_IShellDispatch2, shell.putVoid());
  if (FAILED(hr)) return fail("IShellDispatch2", hr);
  const zulSys::UniqueWinBstr file(::SysAllocString(url.c_str())), verb(::SysAllocString(L"open"));
  if (!file || !verb) return fail("SysAllocString", E_OUTOFMEMORY);
  VARIANT args, dir, operation, show;
  ::VariantInit(&args);
  ::VariantInit(&dir);
  ::VariantInit(&operation);
  ::VariantInit(&show);
  operation.vt = VT_BSTR;
  operation.bstrVal = verb.get();
  show.vt = VT_I4;
  show.lVal = SW_SHOWNORMAL;
  hr = shell->ShellExecute(file.get(), args, dir, operation, show);
  if (FAILED(hr)) return fail("ShellExecute", hr);
  return {};
}

// The shell's own "open" of an http(s) address: the default browser, with no
// command interpreter between the address and the browser. The desktop's
// shell is asked first (the client runs elevated; a browser started by it
// directly would inherit that); without one, the client's own shell call.
class ShellBrowser : public Browser {
 public:
  zulErr::Status Open(std::string_view url) override {
    auto u = NormaliseURL(url);
    if (!u) return zulErr::Fail(u.error());
    const std::wstring w = zulSys::Widen(*u);
    // The shell may hand the address to an extension it activates through COM.
    return WithComOnThread([&]() -> zulErr::Status {
      if (openThroughDesktopShell(w)) return {};
      auto r = reinterpret_cast<INT_PTR>(
          ::ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
      if (r <= 32) return zulErr::Fail("ShellExecute: error " + std::to_string(r));
      return {};
    });
  }
};

}  // namespace

std::vector<std::unique_ptr<Browser>> SystemCandidates() {
  std::vector<std::unique_ptr<Browser>> list;
  list.push_back(std::make_unique<ShellBrowser>());
  return list;
}

}  // namespace zulWebBrowser
