#include "zul/zulWebBrowser/zulWebBrowser.h"

#include <cctype>

#include "zul/zulCmd/zulCmd.h"

namespace zulWebBrowser {

zulErr::Result<std::string> NormaliseURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f || c == ' ') {
      return zulErr::Fail("parse \"" + std::string(url) + "\": invalid character in URL");
    }
  }
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  size_t i = 0;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  bool hasScheme =
      i > 0 && i < url.size() && url[i] == ':' && std::isalpha(static_cast<unsigned char>(url[0]));
  std::string scheme;
  std::string_view rest = url;
  if (hasScheme) {
    for (char c : url.substr(0, i)) scheme += char(std::tolower(static_cast<unsigned char>(c)));
    rest = url.substr(i + 1);
  }
  // Whatever the scheme was, the page is reached through a host.
  if (rest.starts_with("//")) rest.remove_prefix(2);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty()) return zulErr::Fail("parse \"" + std::string(url) + "\": missing host");
  return std::string(scheme == "https" ? "https" : "http") + "://" + std::string(rest);
}

zulErr::Status GenericBrowser::Open(std::string_view url) {
  auto u = NormaliseURL(url);
  if (!u) return zulErr::Fail(u.error());
  std::vector<std::string> argv{Cmd};
  argv.insert(argv.end(), Args.begin(), Args.end());
  argv.push_back(*u);
  // No echo: a page address may carry a session key. Without a desktop,
  // xdg-open runs the browser itself and stays until it closes: the page
  // counts as opened once the opener has not failed within a few seconds.
  return zulCmd::ExecCmd(std::move(argv)).StartWithoutEcho(kOpenerWait);
}

zulErr::Status OpenWith(const std::vector<std::unique_ptr<Browser>>& candidates,
                        std::string_view url) {
  if (candidates.empty()) {
    return zulErr::Fail("webbrowser.Open: no browser candidate found for your OS.");
  }
  for (const auto& b : candidates) {
    if (b->Open(url)) return {};
  }
  return zulErr::Fail("webbrowser.Open: can't open webpage");
}

const std::vector<std::unique_ptr<Browser>>& Candidates() {
  static const std::vector<std::unique_ptr<Browser>> list = SystemCandidates();
  return list;
}

zulErr::Status Open(std::string_view url) {
  return OpenWith(Candidates(), url);
}

}  // namespace zulWebBrowser
