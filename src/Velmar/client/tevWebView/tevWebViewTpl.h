// The page templates over the client's records: the user record of the account
// service and the status the pages show. They fill the plain views of
// tevWebViewRender.h, so the markup itself is rendered and tested there.
#pragma once

#include <string>

#include "Velmar/client/tevCommon/tevCommon.h"
#include "Velmar/client/tevWebView/tevWebViewRender.h"
#include "zul/zulNet/zulHttp/zulHttp.h"

namespace tevWebView {

// What the transfer panel shows of u; an unset end of the paid period (the
// zero time) is absent, and the month end is written in the zone u carries.
TransferView TransferViewOf(const tevVpnAccountClient::FrontUserInfo& u);
// What the main page shows; the update box is offered when the client's version
// is below u's WindowsVersionCode and the offer was not postponed.
MainView MainViewOf(const tevVpnAccountClient::FrontUserInfo& u, const tevCommon::UiStatus& s,
                    int currentVersion, bool showUpdateMessage);

// The login page; its splash is hidden when the request's "HideInitWrapper" is
// not empty.
std::string TplLoginPage(zulHttp::Context& c);
// The main page at the current time, for the client's own version and the
// process's update flag (tevCommon::ShowUpdateMessage). With followStatus the
// page also follows the status itself (see MainView::FollowStatus).
std::string TplMainPage(const tevVpnAccountClient::FrontUserInfo& u, const tevCommon::UiStatus& s,
                        bool followStatus = false);
// The transfer panel at the current time.
std::string TplTransferPage(const tevVpnAccountClient::FrontUserInfo& u);

}  // namespace tevWebView
