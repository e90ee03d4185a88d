#include "zul/zulWebBrowser/zulWebBrowser.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "zul/zulCmd/zulCmd.h"
#include "zul/zulSecureDir/zulSecureDir.h"

namespace zulWebBrowser {

zulErr::Result<std::string> NormaliseURL(std::string_view url) {
  for (unsigned char c : url) {
    // Spaces and control bytes are refused outright, so nothing in the result can split an
    // argument or end a script string or an attribute value.
    if (c < 0x20 || c == 0x7f || c == ' ') {
      return zulErr::Fail("parse \"" + std::string(url) + "\": invalid character in URL");
    }
  }
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  size_t i = 0;
  // Scans the longest run of scheme characters; it counts as a scheme only if a colon follows and
  // the run starts with a letter. "example.test/page" stops at '/' and "-example.test" runs to the
  // end, so neither has a scheme and the whole text is the rest.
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
  // Every result begins with "http", so the argument made from it can never be read as an option
  // by the opener.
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

zulErr::Status Browser::OpenFile(std::string_view) {
  // Default for browsers that cannot open local files; OpenFileWith then moves on to the next
  // candidate.
  return zulErr::Fail("webbrowser.OpenFile: this browser opens no local files");
}

zulErr::Result<std::string> FileURL(std::string_view absolutePath) {
  if (!absolutePath.starts_with('/')) {
    return zulErr::Fail("webbrowser.OpenFile: \"" + std::string(absolutePath) +
                        "\" is no absolute path");
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : absolutePath) {
    // In the default C locale only ASCII letters and digits pass std::isalnum, so every byte from
    // 0x80 up is encoded too.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      // High nibble, then low nibble: a space (0x20) becomes "%20", and '%' (0x25) becomes "%25".
      url += kHex[c >> 4];
      url += kHex[c & 0xf];
    }
  }
  return url;
}

zulErr::Status GenericBrowser::OpenFile(std::string_view absolutePath) {
  auto u = FileURL(absolutePath);
  if (!u) return zulErr::Fail(u.error());
  std::vector<std::string> argv{Cmd};
  argv.insert(argv.end(), Args.begin(), Args.end());
  argv.push_back(*u);
  return zulCmd::ExecCmd(std::move(argv)).StartWithoutEcho(kOpenerWait);
}

zulErr::Status OpenFileWith(const std::vector<std::unique_ptr<Browser>>& candidates,
                            std::string_view absolutePath) {
  if (candidates.empty()) {
    return zulErr::Fail("webbrowser.Open: no browser candidate found for your OS.");
  }
  for (const auto& b : candidates) {
    // A failing candidate's error is dropped; only the final generic message is returned.
    if (b->OpenFile(absolutePath)) return {};
  }
  return zulErr::Fail("webbrowser.Open: can't open webpage");
}

zulErr::Status OpenFile(std::string_view absolutePath) {
  return OpenFileWith(Candidates(), absolutePath);
}

zulErr::Result<std::string> RedirectPageHtml(std::string_view url) {
  auto u = NormaliseURL(url);
  if (!u) return zulErr::Fail(u.error());
  if (*u != url) {
    return zulErr::Fail("webbrowser.RedirectPage: only http and https URLs are written");
  }
  // The URL has no spaces or control characters (NormaliseURL); what could
  // end the script's string or the attribute is escaped for each.
  std::string inScript, inAttribute;
  // Builds two escaped copies: hex escapes for the JavaScript string literal, and HTML entities
  // for the href attribute and the link text.
  for (char c : url) {
    switch (c) {
      case '"':
        inScript += "\\x22";
        inAttribute += "&quot;";
        break;
      case '\'':
        inScript += "\\x27";
        inAttribute += "&#39;";
        break;
      case '\\':
        inScript += "\\x5c";
        inAttribute += "\\";
        break;
      case '<':
        inScript += "\\x3c";
        inAttribute += "&lt;";
        break;
      case '>':
        inScript += "\\x3e";
        inAttribute += "&gt;";
        break;
      case '&':
        inScript += "&";
        inAttribute += "&amp;";
        break;
      default:
        inScript += c;
        inAttribute += c;
    }
  }
  return "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\">"
         "<meta name=\"referrer\" content=\"no-referrer\"></head>\n"
         "<body><script>location.replace(\"" +
         inScript +
         "\")</script>"
         "<noscript><a href=\"" +
         inAttribute + "\">" + inAttribute +
         "</a></noscript></body>\n"
         "</html>\n";
}

zulErr::Result<std::unique_ptr<RedirectPage>> RedirectPage::Write(
    std::string_view url, const std::vector<std::string>& parents) {
  auto html = RedirectPageHtml(url);
  if (!html) return zulErr::Fail(html.error());
  auto dir = zulSecureDir::MakeFreshDirectory(parents, "pallowin-launch");
  if (!dir) return zulErr::Fail(dir.error());
  // The object exists before the file is written, so if writing fails, dropping it on return
  // removes the fresh directory; the private constructor rules out make_unique.
  std::unique_ptr<RedirectPage> page(
      new RedirectPage(*dir, zulSecureDir::Join(*dir, "launch.html")));
  if (auto st = zulSecureDir::WriteNewFile(*dir, "launch.html", *html); !st) {
    return zulErr::Fail(st.error());  // the page's destructor removes the directory
  }
  return page;
}

RedirectPage::~RedirectPage() {
  std::error_code ignored;
  // Removal errors are ignored, since a destructor has no way to report them.
  std::filesystem::remove_all(dir_, ignored);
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
  // Built once, on the first call, which C++ makes thread-safe for a function-local static; later
  // calls share the same browsers.
  static const std::vector<std::unique_ptr<Browser>> list = SystemCandidates();
  return list;
}

zulErr::Status Open(std::string_view url) {
  return OpenWith(Candidates(), url);
}

}  // namespace zulWebBrowser
