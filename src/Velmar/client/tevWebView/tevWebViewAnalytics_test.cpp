/*
 * Sends the connection event for each route choice to a local test server standing in for the
 * collector, then checks the request target for the category, the action and the tracking ID. Each
 * case starts a fresh server and re-initialises analytics with the build configuration pointed at
 * that server's host.
 */
#include "Velmar/client/tevWebView/tevWebViewAnalytics.h"

#include <gtest/gtest.h>

#include "zul/zulNet/zulHttp/zulHttpTesting/zulHttpTesting.h"

namespace {

TEST(WebViewAnalytics, ConnectionEventCarriesCategoryAndRouteChoice) {
  struct Case {
    bool china;
    const char* eaQuery;
  } cases[] = {
      {true, "&ea=%E8%BF%9E%E6%8E%A5%E6%88%90%E5%8A%9F&"},  // 连接成功
      // 打开国内访问连接成功
      {false,
       "&ea=%E6%89%93%E5%BC%80%E5%9B%BD%E5%86%85%E8%AE%BF%E9%97%AE%E8%BF%9E%E6%8E%A5%E6%88%90%E5%"
       "8A%"
       "9F&"},
  };
  for (const Case& c : cases) {
    zulHttpTesting::Server l(
        [](const zulHttpTesting::Received&) { return zulHttpTesting::Answer(200, "hello"); });
    auto conf = tevWebView::GoogleAnalyticsConf();
    conf.Host = l.Host();
    zulGoogleAnalytics::Init(conf);
    auto sent =
        tevWebView::SendGoogleAnalyticsMacEventHit(tevWebView::ConnectedEventAction(c.china));
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    auto hit = l.WaitForRequest();
    ASSERT_TRUE(hit.has_value()) << "no hit reached the collector";
    // The request target and the blank before the version, as on the wire.
    const std::string head = hit->Target + " ";
    EXPECT_NE(head.find(c.eaQuery), std::string::npos) << head;
    EXPECT_NE(head.find("&ec=%E8%BF%9E%E6%8E%A5&"), std::string::npos) << head;  // 连接
    // The blank appended to the target means "&v=1 " matches only when v=1 is the last parameter;
    // the & on both sides of ea and ec likewise makes each check match a whole parameter, not a
    // prefix of a longer value.
    EXPECT_NE(head.find("&tid=" + conf.TrackingID + "&v=1 "), std::string::npos) << head;
  }
}

}  // namespace
