/*
 * Serves the dev web pages as GET handlers. Handle picks a page from the path and the n query
 * value, and for user pages it checks the session key against the account found in the store.
 * userPage then renders the account's traffic, the product list or the notice page. page() wraps
 * every result in one HTML document but escapes only the title, so each body is built with Escape
 * or row.
 */
#include "devserver/devWeb/devWeb.h"

#include <cstdio>

#include "zul/zulNet/zulHttp/zulHttp.h"
#include "zul/zulXss/zulXss.h"

namespace devWeb {

namespace {

constexpr std::string_view kUserPrefix = "Pallowin.tevFront.FrontUser.";
constexpr std::string_view kDownload = "Pallowin.tevFront.Front.DownloadWindowsPage";

// body goes in unescaped, so any store or request text in it must pass through Escape first.
devHttp::Response page(int status, std::string_view title, const std::string& body) {
  std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" +
                     Escape(title) + " - Pallowin</title></head>\n<body>\n<h1>" + Escape(title) +
                     "</h1>\n" + body + "</body>\n</html>\n";
  return devHttp::Response{status, "text/html; charset=utf-8", std::move(html)};
}

// At or above 1 GiB the value is shown in GB, otherwise in MB: 3<<30 bytes gives "3.00 GB", and
// 536870912 gives "512.00 MB".
std::string size(int64_t bytes) {
  char buf[64];
  if (bytes >= (1LL << 30)) {
    std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(bytes) / (1LL << 30));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(bytes) / (1LL << 20));
  }
  return buf;
}

std::string row(std::string_view name, const std::string& value) {
  return "<tr><th>" + Escape(name) + "</th><td>" + Escape(value) + "</td></tr>\n";
}

}  // namespace

std::string Escape(std::string_view text) {
  return zulXss::H(text);
}

Site::Site(devStore::Store& store, const devAuth::SessionKeys& keys, std::function<int64_t()> now)
    : store_(store), keys_(keys), now_(std::move(now)) {}

devHttp::Response Site::Handle(const devHttp::Request& request) {
  if (request.Method != "GET") return devHttp::Text(405, "method not allowed");
  std::string path = request.Path();
  if (path == "/windowsRegister") {
    return page(200, "注册",
                "<p>开发环境的账户由管理员创建：<code>pallowin-devserver admin create-user "
                "邮箱</code>。</p>\n");
  }
  if (path != "/") return page(404, "页面不存在", "");
  // The first value of each name counts.
  const zulHttp::Values query = zulHttp::ParseQuery(request.Query(), nullptr);
  // Returns the first value with that name, or an empty string when it is absent, so a missing Id
  // or Sk fails the checks below.
  auto param = [&query](std::string_view name) {
    for (const auto& [k, v] : query)
      if (k == name) return v;
    return std::string();
  };
  const std::string n = param("n");
  if (n.empty()) return page(200, "Pallowin加速器", "<p>欢迎使用Pallowin加速器。</p>\n");
  if (n == kDownload) {
    auto versions = store_.ClientVersions();
    if (!versions) return devHttp::Text(500, versions.error().Message());
    auto it = versions->find("windows");
    // A missing windows entry and one with an empty download URL both get the no-version page.
    if (it == versions->end() || it->second.DownloadUrl.empty()) {
      return page(200, "下载", "<p>暂无可下载的Windows版本。</p>\n");
    }
    return page(200, "下载",
                "<p>Windows版本 " + std::to_string(it->second.VersionCode) + "：<a href=\"" +
                    Escape(it->second.DownloadUrl) + "\">下载</a></p>\n<p>" +
                    Escape(it->second.UpdateInfo) + "</p>\n");
  }
  if (!n.starts_with(kUserPrefix)) return page(404, "页面不存在", "");
  auto account = store_.FindById(param("Id"), now_());
  if (!account) return devHttp::Text(500, account.error().Message());
  // A store error is a 500, but an unknown id and a wrong key share one 403 page. The null test
  // comes first, so the account is dereferenced only when it was found.
  if (!*account || !keys_.Check(**account, param("Sk"))) {
    return page(403, "登录已失效", "<p>请在客户端重新登录。</p>\n");
  }
  return userPage(std::string_view(n).substr(kUserPrefix.size()), **account);
}

devHttp::Response Site::userPage(std::string_view which, const devStore::Account& a) {
  int64_t now = now_();
  if (which == "UserIndexPage") {
    std::string t = "<table>\n" + row("账户", a.Username);
    // PaidRunning at the current time selects the plan's monthly figures; otherwise the trial
    // allowance is shown.
    if (a.PaidRunning(now)) {
      t += row("本月剩余流量",
               a.ProductType == devStore::kByteLimitless ? "无限流量" : size(a.DataTransferMonth));
      t += row("本月结束时间", devStore::TimeText(a.MonthUpdate));
      t += row("套餐到期时间", devStore::TimeText(a.PayEnd));
    } else {
      t += row("剩余试用流量", size(a.TestTransfer));
    }
    t += row("已用流量", size(a.UsedTransfer));
    return page(200, "我的流量", t + "</table>\n");
  }
  if (which == "ProductPage") {
    auto products = store_.Products();
    if (!products) return devHttp::Text(500, products.error().Message());
    std::string list = "<ul>\n";
    for (const auto& p : *products) {
      char price[32];
      // The price is formatted from a number, so it is the one value added without Escape.
      std::snprintf(price, sizeof price, "%.2f", p.Rmb);
      list += "<li>" + Escape(p.Name) + "：" + Escape(p.Description) + "，" +
              Escape(p.DurationStr) + "，￥" + price + "</li>\n";
    }
    return page(200, "获得流量", list + "</ul>\n<p>开发环境不收款，请联系管理员开通。</p>\n");
  }
  if (which == "SystemMessagePage") {
    (void)store_.MarkSystemNoticeRead(a.Id);
    return page(200, "系统通知", "<p>暂无系统通知。</p>\n");
  }
  return page(404, "页面不存在", "");
}

}  // namespace devWeb
