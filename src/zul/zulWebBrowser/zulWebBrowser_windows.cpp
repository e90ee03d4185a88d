// windows.h comes first: shellapi.h needs its definitions.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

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

// The shell's own "open" of an http(s) address: the default browser, with no
// command interpreter between the address and the browser.
class ShellBrowser : public Browser {
 public:
  zulErr::Status Open(std::string_view url) override {
    auto u = NormaliseURL(url);
    if (!u) return zulErr::Fail(u.error());
    const std::wstring w = zulSys::Widen(*u);
    // The shell may hand the address to an extension it activates through COM.
    return WithComOnThread([&]() -> zulErr::Status {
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
