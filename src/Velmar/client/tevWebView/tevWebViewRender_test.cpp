/*
 * Checks the rendered pages as text: the header and footer framing, the login form and its splash
 * class, how record values are escaped and encoded on the main page, the update box switch, every
 * case of the transfer panel, the zone arithmetic of the month-end text, and that every PNG the
 * pages or their style sheet name is embedded. Every render uses kNowFn, a fixed clock, so the
 * period comparisons give the same result on every run. Fragments are found with has, so they must
 * match the markup byte for byte, blanks included.
 */
#include "Velmar/client/tevWebView/tevWebViewRender.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "zul/zulView/zulViewResource/Generated/Generated.h"

namespace {

using namespace std::chrono_literals;
using tevWebView::MainView;
using tevWebView::TransferView;
using TimePoint = std::chrono::system_clock::time_point;

// Midnight UTC on a fixed day; the transfer cases place their period ends 24 hours either side of
// it.
const TimePoint kNow = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 6 / 15));
const tevWebView::NowFunction kNowFn = [] { return kNow; };

// Plain substring search, used by every fragment check.
bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// The header and footer are checked on their own, against the same resource set the header embeds.
TEST(TplPages, HeaderLinksTheCombinedFilesAndFooterCloses) {
  std::string h = tevWebView::TplHeader();
  auto& set = tevWebView::GettevWebViewViewResource();
  EXPECT_TRUE(h.starts_with("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">"));
  // Only the relative order of the IE=11 and IE=8 metas is checked.
  auto ie11 = h.find("content=\"IE=11\""), ie8 = h.find("content=\"IE=8\"");
  ASSERT_NE(ie11, std::string::npos);
  EXPECT_LT(ie11, ie8);
  EXPECT_TRUE(has(h, "<title>Pallowin加速器</title>"));
  // The full HtmlRender output must appear unchanged inside the header.
  EXPECT_TRUE(has(h, set.HtmlRender()));
  EXPECT_TRUE(h.ends_with("<body>\n"));
  EXPECT_EQ(tevWebView::TplFooter(), "</body>\n</html>");
}

TEST(TplPages, LoginPageFormAndSplash) {
  std::string shown = tevWebView::RenderLoginPage(false);
  std::string hidden = tevWebView::RenderLoginPage(true);
  for (const char* part : {
           "class=\"OuterWrapper LoginWrapper\"",
           "class=\"Bg LoginBg\" src=\"/zulViewResource/LoginNight.png\"",
           "class=\"LoginLogo\" src=\"/zulViewResource/LogoLoginNight.png\"",
           "data-action=\"/?n=Velmar.client.tevWebView.WebView.LoginAction\"",
           "id=\"Name\" name=\"UserName\" tabindex=\"1\" placeholder=\"邮箱\" required",
           "id=\"Pass\" name=\"Password\" tabindex=\"2\" placeholder=\"密码\" required",
           "<div class=\"ErrorWrapper\"></div>",
           "<a class=\"SignBtn BtnSubmit LoginBtn\" href=\"javascript:;\">登录</a>",
           "href=\"/?n=Velmar.client.tevWebView.WebView.OpenOfficialWebsite\">进入官网</a>",
       }) {
    EXPECT_TRUE(has(shown, part)) << part;
  }
  EXPECT_TRUE(has(shown,
                  "<div class='InitWrapper '><img class=\"LoginLogo\" "
                  "src=\"/zulViewResource/InitBg.png\">"));
  // The double blank comes from padding the added class on both sides.
  EXPECT_TRUE(has(hidden, "<div class='InitWrapper  HideInitWrapper '>"));
  EXPECT_TRUE(shown.ends_with("</body>\n</html>"));
}

// Each string field carries markup, an ampersand or URL-special characters, so any escaping gap
// shows up as raw text in the page. FollowStatus and ShowUpdate stay false.
MainView sampleMain() {
  MainView v;
  v.Username = "a<b>@example.com";
  v.ConnectStatus = "Connected";
  v.LastError = "</script><b>";
  v.IsChinaRoute = true;
  v.WindowsUpdateInfo = "fixes & <speed>";
  v.WindowsDownloadUrl = "https://dl.example.com/a b?x=1";
  v.Transfer.TestTransfer = 1500000000;
  return v;
}

TEST(TplPages, MainPageEscapesValuesAndFeedsTheScript) {
  std::string p = tevWebView::RenderMainPage(sampleMain(), kNowFn);
  EXPECT_TRUE(has(p, "<div class=\"UserInfo WrapperPanel\">a&lt;b&gt;@example.com</div>"));
  // The raw name must not appear anywhere in the page, not only in the user info div.
  EXPECT_FALSE(has(p, "a<b>"));
  // The status reaches judgeStatus as HTML-safe JSON: no way out of the script.
  EXPECT_TRUE(has(p,
                  "<script>judgeStatus({\"ConnectStatus\":\"Connected\",\"LastError\":"
                  "\"\\u003c/script\\u003e\\u003cb\\u003e\",\"IsChinaRoute\":true});"
                  "reloadTransfer();</script>"));
  EXPECT_TRUE(has(p, "<div class=\"UpdateContent\">fixes &amp; &lt;speed&gt;</div>"));
  // Percent-encoding covers ':', '/', '?', '=' and the blank, so the value cannot break out of the
  // Url parameter.
  EXPECT_TRUE(has(p,
                  "data-url=\"/?n=Velmar.client.tevWebView.WebView.OpenDownloadPage&Url="
                  "https%3A%2F%2Fdl.example.com%2Fa%20b%3Fx%3D1\""));
  for (const char* part : {
           "href=\"/?n=Velmar.client.tevWebView.WebView.OpenPageOnWeb&Web=UserIndexPage\">"
           "<img class=\"WrapperPanel\" src=\"/zulViewResource/IconMyData.png\"><span "
           "class=\"WrapperPanel\">我的流量</span>",
           "src=\"/zulViewResource/IconQuite.png\"><span class=\"WrapperPanel\">注&nbsp;&nbsp;"
           "&nbsp;销</span>",
           "<a class=\"BtnLink url-post\" href=\"javascript:;\"><img class=\"BtnInChinaSpread\"",
           "<button class=\"Center MainBtn BtnStart url-post\" "
           "data-url=\"/?n=Velmar.client.tevWebView.WebView.ConnectAction\">启动加速</button>",
           "<button class=\"Center MainBtn BtnStop url-post\" "
           "data-url=\"/?n=Velmar.client.tevWebView.WebView.DisconnectAction\">停止加速</button>",
           "<button class=\"UpdateBtn NoUpdate url-post\" "
           "data-url=\"/?n=Velmar.client.tevWebView.WebView.HideUpdate\">暂不更新</button>",
           "<div class=\"UpdateTitle\">提示</div>\n<div class=\"UpdateContent Center\"></div>",
           "<a class=\"Confirm\" href=\"javascript:;\">确定</a>",
           "<button class=\"BuyBtn UpgradeBtn\">我知道了</button>",
       }) {
    EXPECT_TRUE(has(p, part)) << part;
  }
  // The panel is embedded; the error box comes after the inline script.
  EXPECT_TRUE(has(p, "<div class=\"TransferInfo\"><div class=\"Center DataNotice\">"));
  EXPECT_LT(p.find("judgeStatus("), p.find("class=\"ErrorBox\""));
}

// Every image the pages and their style sheet name is in the page set and is a
// PNG drawn by the build (a missing one shows as a broken image in the window).
TEST(TplPages, EveryNamedImageIsAnEmbeddedPng) {
  auto& set = tevWebView::GettevWebViewViewResource();
  std::string css{
      reinterpret_cast<const char*>(Generated::MustGetByteByName(set.cssFileName).data()),
      Generated::MustGetByteByName(set.cssFileName).size()};
  const std::string all =
      tevWebView::RenderLoginPage(false) + tevWebView::RenderMainPage(sampleMain(), kNowFn) + css;
  // Only names made of letters alone, directly before ".png", are collected; a name with a digit
  // or dash before the extension would not match.
  const std::regex image(R"(([A-Za-z]+)\.png)");
  std::set<std::string> names;
  for (std::sregex_iterator it(all.begin(), all.end(), image), end; it != end; ++it)
    names.insert((*it)[1].str() + ".png");
  // This guards against the regex matching too little: the two pages and the style sheet name at
  // least ten distinct images.
  EXPECT_GE(names.size(), 10u);
  for (const auto& name : names) {
    auto bytes = Generated::GetByteByName(name);
    ASSERT_TRUE(bytes) << name;
    // A size above eight keeps the eight-byte read in range; the expected bytes are the standard
    // PNG file signature.
    ASSERT_GT(bytes->size(), 8u) << name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->data()), 8), "\x89PNG\r\n\x1a\n")
        << name;
  }
}

// Both class texts are checked, including the double blank that the padding produces.
TEST(TplPages, UpdateBoxClassFollowsTheOffer) {
  MainView v = sampleMain();
  v.ShowUpdate = true;
  EXPECT_TRUE(
      has(tevWebView::RenderMainPage(v, kNowFn), "<div class=\"UpdateBox  ShowUpdateBox \">"));
  v.ShowUpdate = false;
  EXPECT_TRUE(has(tevWebView::RenderMainPage(v, kNowFn), "<div class=\"UpdateBox \">"));
}

TEST(TplPages, TransferPanelCases) {
  const std::string noByte = "<div class=\"Center NoByteNotice\">没有流量啦！";
  const std::string monthEnd = "<div class=\"Center MonthByteNotice\">本月结束时间：<span>";
  struct Case {
    const char* name;
    TransferView v;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Traced at kNow: never has no end time, so the trial branch shows 0M and the no-traffic notice.
  // trial has 1500000000 trial bytes and no end, so no notice. expired ended a day ago, so the
  // notice shows despite its 1000000000 bytes. paid ends tomorrow, so the monthly 953.67 MB and
  // the month-end line show. paidEmpty shows 0M, and limitless shows fixed text instead of 953.67.
  TransferView never{};  // never paid, no test traffic
  TransferView trial{};
  trial.TestTransfer = 1500000000;
  TransferView expired{};
  expired.TestTransfer = 1000000000;
  expired.TransferPayEndTime = tevWebView::Instant::Of(kNow - 24h);
  TransferView paid{};
  paid.DataTransferMonth = 1000000000;
  paid.TransferPayEndTime = tevWebView::Instant::Of(kNow + 24h);
  paid.MonthUpdateText = "2026-07-01 08:05";
  TransferView paidEmpty = paid;
  paidEmpty.DataTransferMonth = 0;
  TransferView limitless = paid;
  limitless.ProductType = "ByteLimitless";
  std::vector<Case> cases = {
      {"never paid, nothing left",
       never,
       {"剩余流量：<span class=\"DataLeft\">0M</span>", noByte},
       {monthEnd, "本月剩余流量"}},
      {"trial traffic",
       trial,
       {"剩余流量：<span class=\"DataLeft\">1.40 GB</span>"},
       {noByte, monthEnd}},
      {"paid period over",
       expired,
       {"<span class=\"DataLeft\">953.67 MB</span>", noByte},
       {monthEnd}},
      {"paid period",
       paid,
       {"本月剩余流量：<span class=\"DataLeft\">953.67 MB</span>",
        monthEnd + "2026-07-01 08:05</span><a class=\"Upgrade\" "
                   "href=\"/?n=Velmar.client.tevWebView.WebView.OpenPageOnWeb&Web=UserIndexPage\">"
                   "流量不够用?</a></div>"},
       {noByte}},
      {"paid, month used up", paidEmpty, {"本月剩余流量：<span class=\"DataLeft\">0M</span>"}, {}},
      {"limitless", limitless, {"<span class=\"DataLeft\">无限流量</span>"}, {"953.67"}},
  };
  // Every case must also start with the DataNotice div, whichever branch ran.
  for (const Case& c : cases) {
    std::string html = tevWebView::RenderTransferPage(c.v, kNowFn);
    EXPECT_TRUE(html.starts_with("<div class=\"Center DataNotice\">")) << c.name;
    for (const auto& p : c.present) EXPECT_TRUE(has(html, p)) << c.name << ": " << p;
    for (const auto& p : c.absent) EXPECT_FALSE(has(html, p)) << c.name << ": " << p;
  }
}

TEST(TplPages, MonthEndInTheStoredZone) {
  using namespace std::chrono;
  // The time is 59 seconds past the minute, so a formatter that rounded would show 23:06 instead
  // of 23:05.
  const sys_seconds t = sys_days(year(2026) / 12 / 31) + 23h + 5min + 59s;  // UTC
  struct Case {
    minutes offset;
    const char* text;
  } cases[] = {
      {minutes(0), "2026-12-31 23:05"},
      {hours(8), "2027-01-01 07:05"},  // China time: the next day and year
      {-hours(5) - minutes(30), "2026-12-31 17:35"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tevWebView::FormatMonthUpdateTime(t, c.offset), c.text) << c.offset.count();
  }
  // A date away from any boundary: 09:00 UTC plus 8 hours gives 17:00 on the same day.
  EXPECT_EQ(tevWebView::FormatMonthUpdateTime(sys_days(year(2027) / 3 / 5) + 9h, hours(8)),
            "2027-03-05 17:00");
}

}  // namespace
