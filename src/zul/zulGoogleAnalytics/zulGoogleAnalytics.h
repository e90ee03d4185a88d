// Usage analytics: single event hits in the form of the Measurement Protocol,
// version 1, posted over plain HTTP to "/collect" of the analytics host.
//
// Threads: Init writes the process-wide Config (normally once, at start, before
// any hit); sends read a copy of it. A send blocks its caller for at most its
// SendTimeout (less when its stop token is asked to stop), so callers that must
// not wait (the tunnel status callback) use SendGoogleAnalyticsEventHitInBackground,
// which sends on a task of the caller's task group.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "zul/zulErr/zulErr.h"
#include "zul/zulTask/zulTask.h"

namespace zulGoogleAnalytics {

struct GoogleAnalyticsConfig {
  std::string TrackingID;
  std::string ClientId;
  // "host" or "host:port" of the collection endpoint; empty means the built-in
  // analytics host setting.
  std::string Host;
  // Longest time one hit may take, name resolution and answer included.
  std::chrono::milliseconds SendTimeout{15000};
};

// The configuration built into the program (settings of the build).
GoogleAnalyticsConfig DefaultConfig();

// Copies config into the process-wide Config, then checks it: an empty
// TrackingID raises "zulGoogleAnalytics need TrackingID: please Init first", an
// empty ClientId "zulGoogleAnalytics need ClientId: please Init first".
void Init(const GoogleAnalyticsConfig& config);

// The query of one event hit: cid, ea, ec, t, tid, v (alphabetical), each name
// and value form-encoded.
std::string EventHitQuery(const GoogleAnalyticsConfig& config, std::string_view category,
                          std::string_view action);

// How often a send looks at its stop token.
inline constexpr std::chrono::milliseconds kStopPollInterval{50};

// Checks the Config (raising as Init does), then posts one event hit with an
// empty body. Any answer counts as sent and is discarded; a transport failure
// (name resolution, connection, time limit) is returned, and so is a stop
// asked for before the exchange ended ("... canceled"). No retry.
zulErr::Status SendGoogleAnalyticsEventHit(std::string_view category, std::string_view action,
                                           std::stop_token stop = {});

// The same on a task of `tasks` (whose stop cancels it); the outcome is
// dropped. False when the group starts no more tasks.
bool SendGoogleAnalyticsEventHitInBackground(zulTask::TaskGroup& tasks, std::string category,
                                             std::string action);

}  // namespace zulGoogleAnalytics
