#include "zul/zulWebBrowser/zulWebBrowser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zul/zulCmd/zulCmd.h"
#include "zul/zulTesting/zulTesting.h"

namespace {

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
  zulWebBrowser::GenericBrowser b(PRINT_ARGS_PATH, {outArg});
  ASSERT_TRUE(b.Open("ftp://example.test/a?x=1&y=2"));
  const std::string want = "[" + outArg + "]\n[http://example.test/a?x=1&y=2]\n";
  std::string got;
  // A slow start may outlast the opener's wait: the lines come a little later.
  zulTesting::WaitUntil([&] {
    std::ifstream f(out);
    std::stringstream s;
    s << f.rdbuf();
    got = s.str();
    return got == want;
  });
  EXPECT_EQ(got, want);

  zulWebBrowser::GenericBrowser failing(PRINT_ARGS_PATH, {"exit=4"});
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
  EXPECT_LT(std::chrono::steady_clock::now() - t0, zulWebBrowser::kOpenerWait * 3);
}

struct Recorder : zulWebBrowser::Browser {
  explicit Recorder(bool ok) : ok(ok) {}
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
  EXPECT_EQ(static_cast<Recorder&>(*list[2]).seen.size(), 0u);

  std::vector<std::unique_ptr<zulWebBrowser::Browser>> failing;
  failing.push_back(std::make_unique<Recorder>(false));
  auto all = zulWebBrowser::OpenWith(failing, "http://example.test/");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(), "webbrowser.Open: can't open webpage");
  EXPECT_EQ(zulWebBrowser::Candidates().size(), 1u);
}

}  // namespace
