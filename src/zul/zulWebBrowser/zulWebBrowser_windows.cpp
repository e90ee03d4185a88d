// windows.h comes first: shellapi.h needs its definitions.
#include <windows.h>

#include <shellapi.h>

#include "zul/zulSys/zulSys.h"
#include "zul/zulWebBrowser/zulWebBrowser.h"

namespace zulWebBrowser {
namespace {

// The shell's own "open" of an http(s) address: the default browser, with no
// command interpreter between the address and the browser.
class ShellBrowser : public Browser {
 public:
  zulErr::Status Open(std::string_view url) override {
    auto u = NormaliseURL(url);
    if (!u) return zulErr::Fail(u.error());
    const std::wstring w = zulSys::Widen(*u);
    auto r = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (r <= 32) return zulErr::Fail("ShellExecute: error " + std::to_string(r));
    return {};
  }
};

}  // namespace

std::vector<std::unique_ptr<Browser>> systemCandidates() {
  std::vector<std::unique_ptr<Browser>> list;
  list.push_back(std::make_unique<ShellBrowser>());
  return list;
}

}  // namespace zulWebBrowser
