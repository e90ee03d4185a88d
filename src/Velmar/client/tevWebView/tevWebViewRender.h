// The pages as text, from plain views of the user record and the tunnel status.
// The actions fill these views from the stored user record and status; keeping
// the markup apart from the store lets it be rendered and checked without one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "zul/zulView/zulViewResource/Generated/Generated.h"

namespace tevWebView {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// What the transfer panel shows of a user record.
struct TransferView {
  std::int64_t TestTransfer = 0;
  std::int64_t DataTransferMonth = 0;
  std::string ProductType;
  // End of the paid period; absent when the record has the zero time.
  std::optional<std::chrono::system_clock::time_point> TransferPayEndTime;
  // MonthUpdateTime as "2006-01-02 15:04" in the zone the record carries.
  std::string MonthUpdateText;
};

// What the main page shows.
struct MainView {
  std::string Username;
  std::string ConnectStatus;
  std::string LastError;
  bool IsChinaRoute = false;
  bool ShowUpdate = false;  // newer client offered and not postponed
  std::string WindowsUpdateInfo;
  std::string WindowsDownloadUrl;
  TransferView Transfer;
  // The page asks the server for the status now and then and reloads itself
  // from the root when it changed, as the window does on every status change
  // where there is one (the Linux client has none).
  bool FollowStatus = false;
};

// MonthUpdateText of a stored time: "2006-01-02 15:04", 24-hour clock, in the
// zone the stored time carries (its offset from UTC).
std::string FormatMonthUpdateTime(std::chrono::sys_seconds t, std::chrono::seconds utcOffset);

// The web view resource set (jQuery and the page files), initialised on first use.
Generated::Generated& GettevWebViewViewResource();

std::string TplHeader();
std::string TplFooter();
std::string renderLoginPage(bool hideInitWrapper);
std::string renderMainPage(const MainView& v, const Clock& now);
std::string renderTransferPage(const TransferView& v, const Clock& now);

}  // namespace tevWebView
