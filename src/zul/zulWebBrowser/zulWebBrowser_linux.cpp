#include "zul/zulWebBrowser/zulWebBrowser.h"

namespace zulWebBrowser {

// xdg-open, started directly (no shell), with the URL as its only argument.
std::vector<std::unique_ptr<Browser>> SystemCandidates() {
  std::vector<std::unique_ptr<Browser>> list;
  list.push_back(std::make_unique<GenericBrowser>("xdg-open", std::vector<std::string>{}));
  return list;
}

}  // namespace zulWebBrowser
