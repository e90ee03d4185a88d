#include "Velmar/client/tevWebView/tevWebViewTpl.h"

#include <chrono>

#include "Velmar/client/tevClientConfig/tevClientConfig.h"

namespace tevWebView {
namespace {

std::chrono::system_clock::time_point timePointOf(const zulRpc::Time& t) {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(t.UnixSec) + nanoseconds(t.Nsec)));
}

Clock systemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace

TransferView TransferViewOf(const FrontUserInfo& u) {
  TransferView v;
  v.TestTransfer = u.TestTransfer;
  v.DataTransferMonth = u.DataTransferMonth;
  v.ProductType = u.ProductType;
  if (!u.TransferPayEndTime.IsZero()) v.TransferPayEndTime = timePointOf(u.TransferPayEndTime);
  v.MonthUpdateText = FormatMonthUpdateTime(
      std::chrono::sys_seconds(std::chrono::seconds(u.MonthUpdateTime.UnixSec)),
      std::chrono::seconds(u.MonthUpdateTime.OffsetSec));
  return v;
}

MainView MainViewOf(const FrontUserInfo& u, const UiStatus& s, int currentVersion,
                    bool showUpdateMessage) {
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
  return renderLoginPage(!c.InStr("HideInitWrapper").empty());
}

std::string TplMainPage(const FrontUserInfo& u, const UiStatus& s, bool followStatus) {
  MainView v = MainViewOf(u, s, tevClientConfig::Config().CurrentVersion,
                          tevCommon::ShowUpdateMessage.load());
  v.FollowStatus = followStatus;
  return renderMainPage(v, systemClock());
}

std::string TplTransferPage(const FrontUserInfo& u) {
  return renderTransferPage(TransferViewOf(u), systemClock());
}

}  // namespace tevWebView
