// The pages as text, from plain views of the user record and the tunnel status.
// The actions fill these views from the stored user record and status; keeping
// the markup apart from the store lets it be rendered and checked without one.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "zul/zulView/zulViewResource/Generated/Generated.h"

namespace tevWebView {

using NowFunction = std::function<std::chrono::system_clock::time_point()>;

// An instant as whole seconds and nanoseconds since 1970. The end of a paid
// period may lie far off (9999-12-31), beyond what the clock's nanosecond count
// holds (the year 2262), so it is kept and compared in this form.
struct Instant {
  std::int64_t UnixSec = 0;
  std::int32_t Nsec = 0;
  auto operator<=>(const Instant&) const = default;
  static Instant Of(std::chrono::system_clock::time_point t);
};

// What the transfer panel shows of a user record.
struct TransferView {
  std::int64_t TestTransfer = 0;
  std::int64_t DataTransferMonth = 0;
  std::string ProductType;
  // End of the paid period; absent when the record has the zero time.
  std::optional<Instant> TransferPayEndTime;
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
std::string RenderLoginPage(bool hideInitWrapper);
std::string RenderMainPage(const MainView& v, const NowFunction& now);
std::string RenderTransferPage(const TransferView& v, const NowFunction& now);

}  // namespace tevWebView
