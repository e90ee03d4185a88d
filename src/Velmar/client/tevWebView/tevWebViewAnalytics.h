// The one usage event of the client: a successful tunnel connection, reported in
// the category "连接" with an action that tells whether China traffic goes
// through the tunnel.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "zul/zulErr/zulErr.h"
#include "zul/zulGoogleAnalytics/zulGoogleAnalytics.h"

namespace tevWebView {

// The analytics configuration installed at start (settings of the build).
zulGoogleAnalytics::GoogleAnalyticsConfig GoogleAnalyticsConf();

// The action of the connection event: "连接成功" while the stored China-route
// choice is true, "打开国内访问连接成功" while it is false.
std::string_view ConnectedEventAction(bool isChinaRoute);

// One event in the category "连接"; blocks for the exchange (see
// zulGoogleAnalytics) or until `stop`, so status callbacks run it on a task of
// their own.
zulErr::Status SendGoogleAnalyticsMacEventHit(std::string_view action, std::stop_token stop = {});

}  // namespace tevWebView
