/*
 * Checks the page templates through fragments of their rendered markup. The tests cover the update
 * offer against version and flag, escaping and the embedded status on the main page, and the
 * transfer panel's remaining traffic, month end and out-of-traffic notice. They also cover times
 * far past the clock's nanosecond range and the login splash. The main-page test changes the
 * process-wide update flag and sets it back to true at its end.
 */
#include "Velmar/client/tevWebView/tevWebViewTpl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Velmar/client/tevClientConfig/tevClientConfig.h"

namespace {

using namespace std::chrono;
using tevCommon::UiStatus;
using tevVpnAccountClient::FrontUserInfo;

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Whole seconds with the given zone offset, matching what the record's times carry.
zulRpc::Time unixTime(system_clock::time_point t, int offsetSec = 0) {
  return zulRpc::Time::FromUnix(duration_cast<seconds>(t.time_since_epoch()).count(), 0, offsetSec);
}

TEST(TplRecords, UpdateOfferFollowsVersionAndFlag) {
  // Each row holds the client's version, the record's offered version, the update flag and whether
  // the box shows.
  struct Case {
    int current, offered;
    bool flag, shown;
  } cases[] = {
      {47, 48, true, true},
      {47, 47, true, false},
      {47, 48, false, false},  // postponed with 暂不更新
      {47, 0, true, false},    // the record carries no version
  };
  for (const Case& c : cases) {
    tevVpnAccountClient::FrontUserInfo u;
    u.WindowsVersionCode = c.offered;
    EXPECT_EQ(tevWebView::MainViewOf(u, tevCommon::UiStatus{}, c.current, c.flag).ShowUpdate,
              c.shown)
        << c.current << " " << c.offered << " " << c.flag;
  }
}

TEST(TplRecords, MainPageUsesTheClientVersionAndTheProcessFlag) {
  // The expected markup depends on the configured client version being 47, against the record's
  // 48.
  ASSERT_EQ(tevClientConfig::Config().CurrentVersion, 47);
  tevVpnAccountClient::FrontUserInfo u;
  u.Username = "a<b@example.com";
  u.WindowsVersionCode = 48;
  tevCommon::UiStatus s{kwVpnCommon::VpnClientStatus("Connecting"), "", true};
  tevCommon::ShowUpdateMessage = true;
  std::string shown = tevWebView::TplMainPage(u, s);
  EXPECT_TRUE(has(shown, "<div class=\"UpdateBox  ShowUpdateBox \">"));
  EXPECT_TRUE(has(shown, "a&lt;b@example.com"));
  // The status reaches the page as a JSON argument to judgeStatus, in field order.
  EXPECT_TRUE(has(shown,
                  "judgeStatus({\"ConnectStatus\":\"Connecting\",\"LastError\":\"\","
                  "\"IsChinaRoute\":true})"));
  tevCommon::ShowUpdateMessage = false;
  EXPECT_TRUE(has(tevWebView::TplMainPage(u, s), "<div class=\"UpdateBox \">"));
  // Restores the process-wide flag for the tests that follow.
  tevCommon::ShowUpdateMessage = true;
}

TEST(TplRecords, TransferPanelFromTheRecordTimes) {
  const auto now = system_clock::now();
  tevVpnAccountClient::FrontUserInfo paid;
  paid.ProductType = "ByteLimitless";
  paid.DataTransferMonth = 5;
  // A day ahead, so the paid period still runs while the page renders.
  paid.TransferPayEndTime = unixTime(now + 24h);
  // 2027-01-31 16:30 UTC, stored in China time: the month ends 2027-02-01 00:30.
  paid.MonthUpdateTime = zulRpc::Time::FromUnix(1801413000, 0, 8 * 3600);
  std::string p = tevWebView::TplTransferPage(paid);
  // The ByteLimitless product shows the unlimited text instead of the 5 in DataTransferMonth.
  EXPECT_TRUE(has(p, "本月剩余流量：<span class=\"DataLeft\">无限流量</span>")) << p;
  EXPECT_TRUE(has(p, "本月结束时间：<span>2027-02-01 00:30</span>")) << p;

  tevVpnAccountClient::FrontUserInfo never;  // zero times: the paid period lies in the past
  std::string n = tevWebView::TplTransferPage(never);
  EXPECT_TRUE(has(n, "剩余流量：<span class=\"DataLeft\">0M</span>")) << n;
  EXPECT_TRUE(has(n, "没有流量啦！")) << n;
  // With no paid period the monthly block is absent entirely.
  EXPECT_FALSE(has(n, "MonthByteNotice")) << n;
  EXPECT_FALSE(tevWebView::TransferViewOf(never).TransferPayEndTime.has_value());

  tevVpnAccountClient::FrontUserInfo trial;  // never paid, test traffic left: no notice
  trial.TestTransfer = 1500000000;
  std::string t = tevWebView::TplTransferPage(trial);
  // 1500000000 bytes divided by 1024^3 is 1.397, shown as 1.40 GB.
  EXPECT_TRUE(has(t, "<span class=\"DataLeft\">1.40 GB</span>")) << t;
  EXPECT_FALSE(has(t, "没有流量啦！")) << t;

  // A copy of the trial, so only the past end differs, and that alone brings the notice.
  tevVpnAccountClient::FrontUserInfo lapsed = trial;  // paid once, period over: the notice shows
  lapsed.TransferPayEndTime = unixTime(now - 1h);
  EXPECT_TRUE(has(tevWebView::TplTransferPage(lapsed), "没有流量啦！"));
}

TEST(TplRecords, APaidPeriodEndingInTheYear9999IsRunning) {
  // Far beyond the clock's nanosecond range (the year 2262).
  auto end = zulRpc::Time::Parse("9999-12-31T23:59:59+08:00");
  ASSERT_TRUE(end) << end.error().Message();
  tevVpnAccountClient::FrontUserInfo u;
  u.DataTransferMonth = 1000000000;
  u.TransferPayEndTime = *end;
  u.MonthUpdateTime = *end;
  std::string p = tevWebView::TplTransferPage(u);
  // 1000000000 bytes divided by 1048576 is 953.67 MB.
  EXPECT_TRUE(has(p, "本月剩余流量：<span class=\"DataLeft\">953.67 MB</span>")) << p;
  // Written in the stored +08:00 zone, so the date stays 9999-12-31 and does not move to UTC.
  EXPECT_TRUE(has(p, "本月结束时间：<span>9999-12-31 23:59</span>")) << p;
  EXPECT_FALSE(has(p, "没有流量啦！")) << p;
  // And an end a nanosecond before now is over, one after now still runs.
  auto view = tevWebView::TransferViewOf(u);
  // A fixed clock at 1800000000 s, with the ends placed one nanosecond to either side of it.
  const auto at = system_clock::time_point(seconds(1800000000));
  view.TransferPayEndTime = tevWebView::Instant{1800000000, 1};
  EXPECT_TRUE(has(tevWebView::RenderTransferPage(view, [&] { return at; }), "本月剩余流量"));
  view.TransferPayEndTime = tevWebView::Instant{1799999999, 999999999};
  EXPECT_FALSE(has(tevWebView::RenderTransferPage(view, [&] { return at; }), "本月剩余流量"));
}

TEST(TplRecords, LoginPageSplashFollowsTheRequest) {
  // An empty value counts as absent, and any non-empty value, even "x", hides the splash.
  for (auto [query, hidden] : {std::pair{"", false},
                               {"HideInitWrapper=true", true},
                               {"HideInitWrapper=", false},
                               {"HideInitWrapper=x", true}}) {
    zulHttp::Context c;
    c.request.method = "GET";
    c.request.urlObj.Path = "/";
    c.request.urlObj.RawQuery = query;
    std::string page = tevWebView::TplLoginPage(c);
    EXPECT_EQ(has(page, "<div class='InitWrapper  HideInitWrapper '>"), hidden) << query;
    // The wrapper is rendered in every case; only its class changes.
    EXPECT_TRUE(has(page, "<div class='InitWrapper ")) << query;
  }
}

}  // namespace
