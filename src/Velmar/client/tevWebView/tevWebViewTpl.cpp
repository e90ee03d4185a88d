/*
 * Turns the account service's user record and the UI status into the plain views the renderers
 * take, then renders those views at the system clock's current time. The view builders take the
 * version and update flag as arguments, and the renderers take the clock the same way, so either
 * step can be driven directly with fixed values. Only the Tpl functions read the process-wide
 * configuration and flag.
 */
#include "Velmar/client/tevWebView/tevWebViewTpl.h"

#include <chrono>

#include "Velmar/client/tevClientConfig/tevClientConfig.h"

namespace tevWebView {
namespace {

// The clock handed to the renderers; the tests pass a fixed one to RenderTransferPage instead.
NowFunction SystemNow() {
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace

TransferView TransferViewOf(const tevVpnAccountClient::FrontUserInfo& u) {
  TransferView v;
  v.TestTransfer = u.TestTransfer;
  v.DataTransferMonth = u.DataTransferMonth;
  v.ProductType = u.ProductType;
  // A zero time leaves the optional empty, so the view carries no paid period at all.
  if (!u.TransferPayEndTime.IsZero()) {
    v.TransferPayEndTime = Instant{u.TransferPayEndTime.UnixSec, u.TransferPayEndTime.Nsec};
  }
  // Whole seconds only, so the record's nanoseconds are dropped. The offset picks the zone:
  // 1801413000 with an offset of 8*3600 is written as 2027-02-01 00:30.
  v.MonthUpdateText = FormatMonthUpdateTime(
      std::chrono::sys_seconds(std::chrono::seconds(u.MonthUpdateTime.UnixSec)),
      std::chrono::seconds(u.MonthUpdateTime.OffsetSec));
  return v;
}

MainView MainViewOf(const tevVpnAccountClient::FrontUserInfo& u, const tevCommon::UiStatus& s,
                    int currentVersion, bool showUpdateMessage) {
  MainView v;
  v.Username = u.Username;
  v.ConnectStatus = s.ConnectStatus.String();
  v.LastError = s.LastError;
  v.IsChinaRoute = s.IsChinaRoute;
  // An unset version (0) is never above the client's.
  v.ShowUpdate = currentVersion < u.WindowsVersionCode && showUpdateMessage;
  v.WindowsUpdateInfo = u.WindowsUpdateInfo;
  v.WindowsDownloadUrl = u.WindowsDownloadUrl;
  v.Transfer = TransferViewOf(u);
  return v;
}

std::string TplLoginPage(zulHttp::Context& c) {
  // A bare "HideInitWrapper=" reads as empty and keeps the splash, while any value such as "x"
  // hides it.
  return RenderLoginPage(!c.InStr("HideInitWrapper").empty());
}

std::string TplMainPage(const tevVpnAccountClient::FrontUserInfo& u, const tevCommon::UiStatus& s,
                        bool followStatus) {
  MainView v = MainViewOf(u, s, tevClientConfig::Config().CurrentVersion,
                          tevCommon::ShowUpdateMessage.load());
  v.FollowStatus = followStatus;
  return RenderMainPage(v, SystemNow());
}

std::string TplTransferPage(const tevVpnAccountClient::FrontUserInfo& u) {
  return RenderTransferPage(TransferViewOf(u), SystemNow());
}

}  // namespace tevWebView
