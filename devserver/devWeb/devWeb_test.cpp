/*
 * Tests Site against a real store in a fresh temporary directory. Each test gets one account whose
 * username holds markup, along with a fixed clock and fixed session keys. Requests go through
 * Handle as GET targets.
 */
#include "devserver/devWeb/devWeb.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "devserver/devAuth/secret.h"
#include "zul/zulRand/zulRand.h"

namespace devWeb {
namespace {

constexpr int64_t kNow = 1'800'000'000;

class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("devWeb_test_" + zulRand::MustCryptoRandHex(6));
    std::filesystem::create_directories(dir_);
    store_ = std::move(*devStore::Store::Open(dir_ / "db"));
    // The markup in the username lets the pages prove that they escape store text, and 3LL << 30
    // is the amount the index page must show as 3.00 GB.
    account_ = *store_->CreateAccount("<b>@example.com", "h", kNow, 3LL << 30);
    site_ = std::make_unique<Site>(*store_, keys_, [] { return kNow; });
  }
  void TearDown() override {
    // Site holds a reference to the store, so it is dropped first, and the store closes before its
    // directory is removed.
    site_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  devHttp::Response Get(std::string target) {
    devHttp::Request r;
    r.Method = "GET";
    r.Target = std::move(target);
    return site_->Handle(r);
  }
  std::string UserPage(std::string_view page, std::string_view sk) {
    return "/?n=Pallowin.tevFront.FrontUser." + std::string(page) + "&Id=" + account_.Id +
           "&Sk=" + std::string(sk) + "&UserName=x";
  }

  // A fixed key makes For in the tests and Check inside Site agree.
  devAuth::SessionKeys keys_{devAuth::Key{1, 2, 3}};
  std::filesystem::path dir_;
  std::unique_ptr<devStore::Store> store_;
  devStore::Account account_;
  std::unique_ptr<Site> site_;
};

TEST_F(SiteTest, UserPagesNeedTheSessionKeyAndEscapeValues) {
  std::string sk = keys_.For(account_);
  auto mine = Get(UserPage("UserIndexPage", sk));
  EXPECT_EQ(mine.Status, 200);
  EXPECT_NE(mine.Body.find("&lt;b&gt;@example.com"), std::string::npos);
  EXPECT_EQ(mine.Body.find("<b>@"), std::string::npos);
  EXPECT_NE(mine.Body.find("3.00 GB"), std::string::npos);

  EXPECT_NE(Get(UserPage("ProductPage", sk)).Body.find("年付无限流量"), std::string::npos);
  EXPECT_EQ(Get(UserPage("SystemMessagePage", sk)).Status, 200);
  EXPECT_TRUE((*store_->FindById(account_.Id, kNow))->HasReadSystemNotice);

  // An empty key and a wrong one must both get the 403 page rather than the user data.
  for (std::string_view bad : {std::string_view(""), std::string_view("0123")}) {
    EXPECT_EQ(Get(UserPage("UserIndexPage", bad)).Status, 403) << bad;
  }
  ASSERT_TRUE(store_->SetPasswordHash(account_.Username, "h2"));
  EXPECT_EQ(Get(UserPage("UserIndexPage", sk)).Status, 403);  // old key after a password change
}

TEST_F(SiteTest, RegistrationDownloadAndUnknownPages) {
  EXPECT_EQ(Get("/windowsRegister").Status, 200);
  EXPECT_EQ(Get("/nothing").Status, 404);
  EXPECT_EQ(Get("/?n=Other.Page").Status, 404);
  EXPECT_NE(Get("/?n=Pallowin.tevFront.Front.DownloadWindowsPage").Body.find("暂无"),
            std::string::npos);
  ASSERT_TRUE(store_->SetClientVersion("windows", {48, "http://127.0.0.1/a?b=1&c=\"", "新"}));
  auto dl = Get("/?n=Pallowin.tevFront.Front.DownloadWindowsPage");
  // The & and the quote in the stored URL must come out as &amp; and &#34; inside the href
  // attribute.
  EXPECT_NE(dl.Body.find("href=\"http://127.0.0.1/a?b=1&amp;c=&#34;\""), std::string::npos)
      << dl.Body;
  EXPECT_EQ(Escape("<a href='x'>&\""), "&lt;a href=&#39;x&#39;&gt;&amp;&#34;");
}

}  // namespace
}  // namespace devWeb
