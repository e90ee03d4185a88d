// Fixed values of the tunnel shared by its packages.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "zul/zulCrypto/zulCrypto.h"
#include "zul/zulLog/zulLog.h"

namespace kwVpnCommon {

// The client's address on the tunnel device and the device's peer.
inline constexpr std::array<uint8_t, 4> ClientIp{172, 21, 0, 1};
inline constexpr std::array<uint8_t, 4> ServerIp{172, 21, 0, 2};
inline constexpr std::string_view ClientIpString = "172.21.0.1";
inline constexpr std::string_view ServerIpString = "172.21.0.2";

// Verbosity of the tunnel's log lines: level-1 lines are written at 1 or more,
// level-2 lines at 2 or more. Start-up sets it to 0 before any tunnel task runs.
inline std::atomic<int> DebugLevel{1};

// Whether lines of `level` are written now.
inline bool DebugOn(int level) {
  return DebugLevel.load(std::memory_order_relaxed) >= level;
}

// One log line of `level`, written only when the verbosity asks for it.
template <class... Args>
void DebugLog(int level, std::string_view category, const Args&... values) {
  if (DebugOn(level)) zulLog::Log(category, values...);
}

// The key of every tunnel datagram, made from the tunnel key text setting.
const zulCrypto::Key& GetDefaultKey();

}  // namespace kwVpnCommon
