/*
 * Wires the single connection event to zulGoogleAnalytics: the default configuration, an action
 * text picked by the route flag, and one hit in a fixed category.
 */
#include "Velmar/client/tevWebView/tevWebViewAnalytics.h"

namespace tevWebView {

zulGoogleAnalytics::GoogleAnalyticsConfig GoogleAnalyticsConf() {
  return zulGoogleAnalytics::DefaultConfig();
}

std::string_view ConnectedEventAction(bool isChinaRoute) {
  return isChinaRoute ? "连接成功" : "打开国内访问连接成功";
}

zulErr::Status SendGoogleAnalyticsMacEventHit(std::string_view action, std::stop_token stop) {
  return zulGoogleAnalytics::SendGoogleAnalyticsEventHit("连接", action, stop);
}

}  // namespace tevWebView
