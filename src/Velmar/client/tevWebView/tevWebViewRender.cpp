/*
 * Builds the login page, the main page and its transfer panel as HTML strings from the plain
 * views, plus the shared head and foot. Each page starts with TplHeader, whose head carries the
 * resource set's own markup, and ends with TplFooter. Values from the user record are
 * HTML-escaped, percent-encoded or JSON-quoted before they go in; fixed texts, class names and
 * action names are written unescaped. Every action URL is kApi followed by a method name and any
 * further query parameters. Time enters only through the NowFunction, so the transfer panel's
 * choice of trial or paid text can be rendered at any fixed instant.
 */
#include "Velmar/client/tevWebView/tevWebViewRender.h"

#include <cstdio>

#include "Velmar/client/tevWebView/WebResource/tevUIResource/tevUIResource.h"
#include "zul/zulJson/zulJson.h"
#include "zul/zulNet/zulNet.h"
#include "zul/zulView/zulWeb/jquery/jquery.h"
#include "zul/zulXss/zulXss.h"

namespace tevWebView {
namespace {

// The method name is appended directly after this prefix, and extra parameters follow with &, as
// in OpenPageOnWeb&Web=ProductPage.
constexpr const char* kApi = "/?n=Velmar.client.tevWebView.WebView.";

// A resource URL: the escaped prefix, a slash and the file name.
std::string res(const char* name) {
  // Only the prefix is escaped, because every name passed in is a literal of this file; with the
  // prefix the tests see, res("Menu.png") gives "/zulViewResource/Menu.png".
  return zulXss::H(GettevWebViewViewResource().GetUrlPrefix()) + "/" + name;
}

// A non-positive count is shown as the literal "0M" and never goes through SizeString. A positive
// count is formatted and escaped: the tests expect 1000000000 to become "953.67 MB" and 1500000000
// to become "1.40 GB".
std::string sizeOrZero(std::int64_t n) {
  return n > 0 ? zulXss::H(zulNet::SizeString(n)) : std::string("0M");
}

std::string statusJson(const MainView& v) {
  std::string j = "{\"ConnectStatus\":";
  zulJson::AppendQuoted(j, v.ConnectStatus);
  j += ",\"LastError\":";
  zulJson::AppendQuoted(j, v.LastError);
  j += ",\"IsChinaRoute\":";
  j += v.IsChinaRoute ? "true" : "false";
  j += "}";
  return j;
}

}  // namespace

Instant Instant::Of(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Flooring instead of truncating keeps Nsec in [0, 1e9) for instants before 1970: t = -0.25 s
  // gives UnixSec -1 and Nsec 750000000. The remainder is always under a second, so it fits int32.
  auto sec = floor<seconds>(t);
  return {sec.time_since_epoch().count(), static_cast<std::int32_t>(nanoseconds(t - sec).count())};
}

std::string FormatMonthUpdateTime(std::chrono::sys_seconds t, std::chrono::seconds utcOffset) {
  using namespace std::chrono;
  // The offset is added before the split into date and time, so the date can roll over: 2026-12-31
  // 23:05:59 UTC with +8h gives "2027-01-01 07:05". Seconds are dropped, not rounded, and flooring
  // to days keeps the split right before 1970 too.
  auto local = t + utcOffset;
  auto day = floor<days>(local);
  year_month_day ymd(day);
  hh_mm_ss hms(local - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()));
  return buf;
}

Generated::Generated& GettevWebViewViewResource() {
  // The set is built once, on the first call, from the jQuery package and the page files' package.
  // Function-local static initialisation is thread-safe since C++11.
  static Generated::Generated set({&jquery::GetPackage(), &tevUIResource::GetPackage()});
  set.Init();
  return set;
}

// This head is shared by both pages. The four X-UA-Compatible metas run from IE=11 down to IE=8,
// an order the header test checks, and the resource set's HtmlRender markup closes the head. The
// result ends just after <body>, so a page appends its body markup directly.
std::string TplHeader() {
  std::string out =
      "<!DOCTYPE html>\n"
      "<html>\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"x-ua-compatible\" content=\"IE=11\">\n"
      "<meta http-equiv=\"x-ua-compatible\" content=\"IE=10\">\n"
      "<meta http-equiv=\"x-ua-compatible\" content=\"IE=9\">\n"
      "<meta http-equiv=\"x-ua-compatible\" content=\"IE=8\">\n"
      "<meta name=\"format-detection\" content=\"telephone=no\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, "
      "maximum-scale=1.0, minimum-scale=1.0, user-scalable=no\">\n"
      "<meta name=\"apple-mobile-web-app-capable\" content=\"yes\">\n"
      "<meta name=\"apple-mobile-web-app-status-bar-style\" content=\"black\">\n"
      "<title>Pallowin加速器</title>\n";
  out += GettevWebViewViewResource().HtmlRender();
  out += "\n</head>\n<body>\n";
  return out;
}

std::string TplFooter() {
  return "</body>\n</html>";
}

std::string RenderLoginPage(bool hideInitWrapper) {
  std::string o = TplHeader();
  o += "<div class=\"OuterWrapper LoginWrapper\">\n<div class=\"BorderTop\"></div>\n";
  o += "<img class=\"Bg LoginBg\" src=\"" + res("LoginNight.png") + "\">\n";
  o += "<div class=\"Wrapper LoginInnerWrapper\">\n<div class=\"Layout\">\n";
  o += "<img class=\"LoginLogo\" src=\"" + res("LogoLoginNight.png") + "\">\n";
  // The form's action attribute is left empty and the login endpoint goes in data-action.
  // novalidate turns off the browser's own checks of the required fields.
  o += std::string("<form class=\"LoginForm\" role=\"form\" action=\"\" data-action=\"") + kApi +
       "LoginAction\" method=\"post\" autocorrect=\"off\" spellcheck=\"false\" novalidate>\n";
  o += "<div class=\"FormGroup InputWrapper\"><label for=\"Name\"><img class=\"Icon IconTev\" "
       "src=\"" +
       res("IconTev.png") +
       "\"></label><input type=\"text\" id=\"Name\" name=\"UserName\" tabindex=\"1\" "
       "placeholder=\"邮箱\" required></div>\n";
  o += "<div class=\"FormGroup InputWrapper\"><label for=\"Pass\"><img class=\"Icon IconLock\" "
       "src=\"" +
       res("IconLock.png") +
       "\"></label><input type=\"password\" id=\"Pass\" name=\"Password\" tabindex=\"2\" "
       "placeholder=\"密码\" required></div>\n";
  o += "<div class=\"ErrorWrapper\"></div>\n";
  o += "<a class=\"SignBtn BtnSubmit LoginBtn\" href=\"javascript:;\">登录</a>\n";
  o += "</form>\n</div>\n</div>\n";
  o += std::string("<a class=\"HomePageLink\" href=\"") + kApi +
       "OpenOfficialWebsite\">进入官网</a>\n</div>\n";
  // The class attribute is single-quoted and the extra class is padded with blanks on both sides.
  // The result is "InitWrapper  HideInitWrapper " when hidden and "InitWrapper " when shown, the
  // exact texts the login test looks for.
  o += "<div class='InitWrapper ";
  if (hideInitWrapper) o += " HideInitWrapper ";
  o += "'><img class=\"LoginLogo\" src=\"" + res("InitBg.png") + "\"></div>\n";
  o += TplFooter();
  return o;
}

std::string RenderMainPage(const MainView& v, const NowFunction& now) {
  struct MenuLink {
    const char* target;
    const char* image;
    const char* text;
  };
  // Targets and texts are written in raw, so the &nbsp; entities of the logout entry reach the
  // browser as entities.
  static constexpr MenuLink kMenu[] = {
      {"OpenPageOnWeb&Web=UserIndexPage", "IconMyData.png", "我的流量"},
      {"OpenPageOnWeb&Web=ProductPage", "IconBuy.png", "获得流量"},
      {"OpenPageOnWeb&Web=SystemMessagePage", "IconMessage.png", "系统通知"},
      {"LogoutAction", "IconQuite.png", "注&nbsp;&nbsp;&nbsp;销"},
  };
  struct MainButton {
    const char* classes;
    const char* action;
    const char* text;
  };
  // All three state buttons are always rendered; they differ only in class and text. Only the
  // start button targets ConnectAction, and the other two both post to DisconnectAction.
  static constexpr MainButton kButtons[] = {
      {"Center MainBtn BtnStart url-post", "ConnectAction", "启动加速"},
      {"Center MainBtn BtnStarting url-post", "DisconnectAction", "停止加速"},
      {"Center MainBtn BtnStop url-post", "DisconnectAction", "停止加速"},
  };

  std::string o = TplHeader();
  o += "<div class=\"OuterWrapper\">\n";
  o += "<img class=\"Bg\" src=\"" + res("MainBg.png") + "\">\n";
  o += "<div class=\"Wrapper MainWrapper\">\n";
  o += "<img class=\"Menu\" src=\"" + res("Menu.png") + "\">\n";
  o += "<img class=\"CloseMenu\" src=\"" + res("Close.png") + "\">\n";
  o += "<div class=\"LinkWrapper WrapperPanel\">\n";
  // The user name is the only record text in the menu, and it is HTML-escaped: "a<b>" becomes
  // "a&lt;b&gt;".
  o += "<div class=\"UserInfo WrapperPanel\">" + zulXss::H(v.Username) + "</div>\n";
  for (const MenuLink& m : kMenu) {
    o += std::string("<a class=\"Group ClearFix WrapperPanel\" href=\"") + kApi + m.target +
         "\"><img class=\"WrapperPanel\" src=\"" + res(m.image) +
         "\"><span class=\"WrapperPanel\">" + m.text + "</span></a>\n";
  }
  o += "</div>\n";
  o += "<div class=\"InChinaSpread ClearFix\">";
  o += "<img class=\"BtnQAInChinaSpread\" src=\"" + res("QAIcon.png") + "\">";
  o +=
      "<a class=\"BtnLink url-post\" href=\"javascript:;\"><img class=\"BtnInChinaSpread\" src=\"" +
      res("BtnDisConnect.png") + "\"></a>";
  o += "<span>国内访问加速</span></div>\n";
  o += "<div class=\"MainBoard\">\n<div class=\"ErrorMsg\"></div>\n";
  o += "<div class=\"Center StatusWrapper\"><img class=\"StatusImg\" src=\"" +
       res("StatusDisConnected.png") + "\"></div>\n";
  for (const MainButton& b : kButtons) {
    o += std::string("<button class=\"") + b.classes + "\" data-url=\"" + kApi + b.action + "\">" +
         b.text + "</button>\n";
  }
  // The panel is rendered with the caller's now function, so the whole page is judged against one
  // clock source.
  o += "<div class=\"TransferInfo\">" + RenderTransferPage(v.Transfer, now) + "</div>\n";
  o += "</div>\n";
  // The inline script follows the main board and comes before the boxes below it. judgeStatus
  // always gets the status object; followStatus gets a second copy only when FollowStatus is set.
  o += "<script>judgeStatus(" + statusJson(v) + ");reloadTransfer();";
  if (v.FollowStatus) o += "followStatus(" + statusJson(v) + ");";
  o += "</script>\n";
  o += "<div class=\"BoxWrapper\"><div class=\"Box\">\n";
  o += "<div class=\"BoxTitle\">国内访问加速</div>\n";
  o += "<div class=\"UpgradeWrapper\">\n";
  o += "<div>1.关闭国内访问加速后，访问国内站点不会消耗Pallowin流量，同时无法提供国内数据加密。</"
       "div>\n";
  o += "<div>2.本地网络状况不流畅的用户，如非电信宽带用户（长城、艾普、广电等等），"
       "开启国内访问加速可能会改善您的网络，同时提供国内数据加密并消耗流量。</div>\n";
  o += "</div>\n<button class=\"BuyBtn UpgradeBtn\">我知道了</button>\n</div></div>\n";
  o += "</div>\n</div>\n";

  // The update box is always rendered; ShowUpdate only adds the ShowUpdateBox class, padded with
  // blanks as on the login page.
  o += "<div class=\"UpdateBox ";
  if (v.ShowUpdate) o += " ShowUpdateBox ";
  o += "\"><div class=\"UpdateWrapper\">\n<div class=\"UpdateTitle\">更新提示</div>\n";
  o += "<div class=\"UpdateContent\">" + zulXss::H(v.WindowsUpdateInfo) + "</div>\n";
  o += std::string("<button class=\"UpdateBtn NoUpdate url-post\" data-url=\"") + kApi +
       "HideUpdate\">暂不更新</button>";
  o += std::string("<button class=\"UpdateBtn Update url-post\" data-url=\"") + kApi +
       "OpenDownloadPage&Url=" + zulXss::Urlv(v.WindowsDownloadUrl) + "\">更新</button>\n";
  o += "</div></div>\n";

  // The error box's content div is left empty in the markup.
  o += "<div class=\"ErrorBox\"><div class=\"UpdateWrapper\">\n";
  o += "<div class=\"UpdateTitle\">提示</div>\n<div class=\"UpdateContent Center\"></div>\n";
  o += "<div class=\"Center\"><a class=\"Confirm\" href=\"javascript:;\">确定</a></div>\n";
  o += "</div></div>\n";
  o += TplFooter();
  return o;
}

std::string RenderTransferPage(const TransferView& v, const NowFunction& now) {
  std::string o = "<div class=\"Center DataNotice\">";
  // An unset end of the paid period lies in the past.
  bool payOver = !v.TransferPayEndTime || Instant::Of(now()) > *v.TransferPayEndTime;
  // With no paid period, or after it has ended, the trial allowance TestTransfer is shown; during
  // a paid period the monthly allowance is shown. At the exact end instant neither now > end nor
  // now < end holds, so the monthly figure shows but the month-end notice below does not.
  if (payOver) {
    o += "剩余流量：<span class=\"DataLeft\">" + sizeOrZero(v.TestTransfer) + "</span>";
    // The no-traffic notice appears when no trial traffic is left, or whenever a paid period has
    // ended, even if trial traffic remains: 1000000000 trial bytes past the end still show it.
    if (v.TestTransfer <= 0 || v.TransferPayEndTime) {
      o += std::string(
               "<div class=\"Center NoByteNotice\">没有流量啦！<a class=\"GetByte\" href=\"") +
           kApi + "OpenPageOnWeb&Web=ProductPage\">获得流量</a></div>";
    }
  } else {
    o += "本月剩余流量：<span class=\"DataLeft\">";
    // The product type "ByteLimitless" replaces the monthly figure with fixed text, whatever
    // DataTransferMonth holds.
    o += v.ProductType == "ByteLimitless" ? std::string("无限流量")
                                          : sizeOrZero(v.DataTransferMonth);
    o += "</span>";
  }
  o += "</div>";
  // The month-end line needs a paid period that is still running. MonthUpdateText is escaped here
  // because the view carries it as ready-made text.
  if (v.TransferPayEndTime && Instant::Of(now()) < *v.TransferPayEndTime) {
    o += "<div class=\"Center MonthByteNotice\">本月结束时间：<span>" +
         zulXss::H(v.MonthUpdateText) + "</span><a class=\"Upgrade\" href=\"" + kApi +
         "OpenPageOnWeb&Web=UserIndexPage\">流量不够用?</a></div>";
  }
  return o;
}

}  // namespace tevWebView
