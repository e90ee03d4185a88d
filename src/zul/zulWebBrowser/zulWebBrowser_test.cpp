/*
 * Tests URL normalisation, file URLs, the order in which candidate browsers are tried, and the
 * redirect page on disk. Real opening runs PRINT_ARGS_PATH, a program that, as used here, writes
 * each argument in brackets on its own line to the file named by out=, exits with the code given
 * by exit=, and keeps running when given sleep=. The opener's wait may end before that program
 * writes, so argsWritten polls for the result. Recorder keeps the URLs each candidate was offered,
 * to show that OpenWith stops at the first success.
 */
#include "zul/zulWebBrowser/zulWebBrowser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "zul/zulCmd/zulCmd.h"
#include "zul/zulTesting/zulTesting.h"

namespace {

// What the stand-in browser wrote to `out`, once it is `want` or the wait is
// over: a slow start may outlast the opener's wait, so the lines come later.
std::string argsWritten(const std::filesystem::path& out, const std::string& want) {
  // Rereads the whole file on each poll; if the wait runs out first, the last read is returned so
  // that EXPECT_EQ shows what did arrive.
  std::string got;
  zulTesting::WaitUntil([&] {
    std::ifstream f(out);
    std::stringstream s;
    s << f.rdbuf();
    got = s.str();
    return got == want;
  });
  return got;
}

TEST(ZulWebBrowser, OnlyHttpAndHttpsAreOpened) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://example.test/a?b=1&c=2", "https://example.test/a?b=1&c=2"},
      {"http://example.test/", "http://example.test/"},
      {"HTTPS://example.test", "https://example.test"},
      {"ftp://example.test/file", "http://example.test/file"},
      {"javascript:alert(1)", "http://alert(1)"},
      {"example.test/page", "http://example.test/page"},
      {"-example.test", "http://-example.test"},
  };
  for (const Case& c : cases) {
    auto u = zulWebBrowser::NormaliseURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Message();
    EXPECT_EQ(*u, c.out) << c.in;
  }
  for (const char* bad :
       {"", "http://", "http://a b", "http://a\nb", "https:///path", "file:///etc/passwd"}) {
    EXPECT_FALSE(zulWebBrowser::NormaliseURL(bad)) << bad;
  }
}

// A GenericBrowser hands the URL over as one argument, ampersands and all: no
// command interpreter is involved that could take them as separators.
TEST(ZulWebBrowser, GenericBrowserPassesTheUrlAsOneArgument) {
  namespace fs = std::filesystem;
  zulTesting::TempDir tmp;
  const fs::path out = tmp.Path() / "args.out";
  std::string outArg = "out=" + out.string();
  // The URL carries '?' and '&'; the expected output holds it whole, as one bracketed line.
  zulWebBrowser::GenericBrowser b(PRINT_ARGS_PATH, {outArg});
  ASSERT_TRUE(b.Open("ftp://example.test/a?x=1&y=2"));
  // One bracketed line per argument: first the Args entry, then the URL with ftp turned into http.
  const std::string want = "[" + outArg + "]\n[http://example.test/a?x=1&y=2]\n";
  const std::string got = argsWritten(out, want);
  EXPECT_EQ(got, want);

  zulWebBrowser::GenericBrowser failing(PRINT_ARGS_PATH, {"exit=4"});
  // A nonzero exit counts as failure, and so does a program that cannot be started; a bad URL
  // fails before anything runs.
  EXPECT_FALSE(failing.Open("http://example.test/"));
  zulWebBrowser::GenericBrowser missing("pallowin-no-such-browser", {});
  EXPECT_FALSE(missing.Open("http://example.test/"));
  EXPECT_FALSE(b.Open("http://bad url/"));
}

// Without a desktop the opener runs the browser itself and stays until it
// closes: the caller (a page action, the start-up) must not wait for that.
TEST(ZulWebBrowser, AnOpenerThatStaysDoesNotHoldTheCaller) {
  zulWebBrowser::GenericBrowser staying(PRINT_ARGS_PATH, {"sleep=10000"});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(staying.Open("http://example.test/"));
  // Open must return once the wait is over; three times the wait leaves room for a slow start and
  // still shows it does not wait for the program to end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, zulWebBrowser::kOpenerWait * 3);
}

struct Recorder : zulWebBrowser::Browser {
  explicit Recorder(bool ok) : ok(ok) {}
  // Records each URL offered, then succeeds or fails as constructed.
  zulErr::Status Open(std::string_view url) override {
    seen.emplace_back(url);
    return ok ? zulErr::Status() : zulErr::Fail("no");
  }
  bool ok;
  std::vector<std::string> seen;
};

TEST(ZulWebBrowser, CandidatesAreTriedInOrderUntilOneOpens) {
  std::vector<std::unique_ptr<zulWebBrowser::Browser>> none;
  auto e = zulWebBrowser::OpenWith(none, "http://example.test/");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "webbrowser.Open: no browser candidate found for your OS.");

  std::vector<std::unique_ptr<zulWebBrowser::Browser>> list;
  list.push_back(std::make_unique<Recorder>(false));
  list.push_back(std::make_unique<Recorder>(true));
  list.push_back(std::make_unique<Recorder>(true));
  EXPECT_TRUE(zulWebBrowser::OpenWith(list, "http://example.test/"));
  EXPECT_EQ(static_cast<Recorder&>(*list[0]).seen.size(), 1u);
  EXPECT_EQ(static_cast<Recorder&>(*list[1]).seen.size(), 1u);
  // The third candidate is never asked, because the second succeeded.
  EXPECT_EQ(static_cast<Recorder&>(*list[2]).seen.size(), 0u);

  std::vector<std::unique_ptr<zulWebBrowser::Browser>> failing;
  failing.push_back(std::make_unique<Recorder>(false));
  auto all = zulWebBrowser::OpenWith(failing, "http://example.test/");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(), "webbrowser.Open: can't open webpage");
  // The candidate list of each platform holds exactly one browser.
  EXPECT_EQ(zulWebBrowser::Candidates().size(), 1u);
}

#ifndef _WIN32
TEST(ZulWebBrowser, ALocalFileIsOpenedAsItsFileUrl) {
  const struct {
    const char* path;
    const char* url;
  } cases[] = {
      {"/run/user/1000/pallowin-launch-0a/launch.html",
       "file:///run/user/1000/pallowin-launch-0a/launch.html"},
      {"/tmp/a b/c?d#e&f", "file:///tmp/a%20b/c%3Fd%23e%26f"},
      {"/tmp/\xe5\x8a\xa0/%", "file:///tmp/%E5%8A%A0/%25"},
  };
  // Space, '?', '#' and '&' are encoded so they stay part of the path; each byte of a multibyte
  // character is encoded on its own, and '%' itself becomes %25.
  for (const auto& c : cases) EXPECT_EQ(zulWebBrowser::FileURL(c.path).value_or("error"), c.url);
  // The empty path and "-x" are rejected as well, so no option-like argument reaches the opener.
  for (const char* relative : {"", "launch.html", "./launch.html", "-x"}) {
    EXPECT_FALSE(zulWebBrowser::FileURL(relative)) << relative;
  }

  namespace fs = std::filesystem;
  zulTesting::TempDir tmp;
  const fs::path out = tmp.Path() / "args.out";
  std::string outArg = "out=" + out.string();
  zulWebBrowser::GenericBrowser b(PRINT_ARGS_PATH, {outArg});
  // The file URL, not the raw path, is the opener's last argument.
  ASSERT_TRUE(b.OpenFile("/tmp/a b/launch.html"));
  const std::string want = "[" + outArg + "]\n[file:///tmp/a%20b/launch.html]\n";
  const std::string got = argsWritten(out, want);
  EXPECT_EQ(got, want);
  EXPECT_FALSE(b.OpenFile("launch.html")) << "no relative path reaches the opener";
}

// The launch URL reaches the browser through a page that only this user can
// read, never on a command line; the page goes with its object.
TEST(ZulWebBrowser, ARedirectPageLeadsOnAndGoesAway) {
  namespace fs = std::filesystem;
  const fs::path parent =
      fs::temp_directory_path() / ("zulWebBrowser-page-" + std::to_string(getpid()));
  fs::create_directories(parent);
  const std::string url = "http://127.0.0.1:51943/launch/0123456789abcdef";
  std::string dir;
  {
    auto page = zulWebBrowser::RedirectPage::Write(url, {parent.string()});
    ASSERT_TRUE(page) << page.error().Message();
    const fs::path path = (*page)->Path();
    EXPECT_TRUE(path.is_absolute());
    EXPECT_EQ(path.filename(), "launch.html");
    dir = path.parent_path().string();
    EXPECT_EQ(fs::path(dir).parent_path(), parent);
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The directory has rwx for its owner only; the file has no group or other bits at all.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "only this user can read the code";
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    EXPECT_EQ(s.str(), *zulWebBrowser::RedirectPageHtml(url));
    // The plain URL appears unescaped because it holds none of the escaped characters.
    EXPECT_NE(s.str().find("location.replace(\"" + url + "\")"), std::string::npos) << s.str();
    // Each page has a directory of its own.
    auto other = zulWebBrowser::RedirectPage::Write(url, {parent.string()});
    ASSERT_TRUE(other);
    EXPECT_NE(fs::path((*other)->Path()).parent_path().string(), dir);
  }
  // Leaving the scope destroyed both pages, their directories went with them, and the parent is
  // left empty.
  EXPECT_FALSE(fs::exists(dir)) << "removed with the object";
  EXPECT_TRUE(fs::is_empty(parent));
  fs::remove_all(parent);

  // Only an http(s) URL as given is written; what would end the script's
  // string or the link's attribute is escaped.
  EXPECT_FALSE(zulWebBrowser::RedirectPageHtml("javascript:alert(1)"));
  EXPECT_FALSE(zulWebBrowser::RedirectPageHtml("file:///etc/passwd"));
  auto odd = zulWebBrowser::RedirectPageHtml("http://h/\"<x>'\\&");
  ASSERT_TRUE(odd);
  // In the script string every special character but '&' becomes a \x escape; in the attribute
  // every one but the backslash becomes an entity.
  EXPECT_NE(odd->find("location.replace(\"http://h/\\x22\\x3cx\\x3e\\x27\\x5c&\")"),
            std::string::npos)
      << *odd;
  EXPECT_NE(odd->find("href=\"http://h/&quot;&lt;x&gt;&#39;\\&amp;\""), std::string::npos) << *odd;
}
#endif

}  // namespace
