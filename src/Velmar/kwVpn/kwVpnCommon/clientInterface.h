// What the platform's tunnel set-up hands to the tunnel client, and the status
// the client reports back.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/conn.h"

namespace kwVpnCommon {

// A text enum: the four values below, compared as texts.
class VpnClientStatus {
 public:
  VpnClientStatus() = default;
  VpnClientStatus(std::string_view s) : s_(s) {}
  const std::string& String() const { return s_; }
  // The Chinese display text; any other text unchanged.
  std::string StringZh() const;
  bool operator==(const VpnClientStatus&) const = default;

 private:
  std::string s_;
};

inline constexpr std::string_view VpnClientStatusConnected = "Connected";
inline constexpr std::string_view VpnClientStatusConnecting = "Connecting";
inline constexpr std::string_view VpnClientStatusDisConnected = "DisConnected";
inline constexpr std::string_view VpnClientStatusDisConnecting = "DisConnecting";

struct VpnClientRequest {
  // Opens and configures the tunnel device (routes included) with this MTU.
  std::function<zulErr::Result<zulNet::PacketDevicePtr>(int mtu)> EstablishTun;
  // Opens the raw UDP connection to one server.
  zulNet::Dialer Dialer;
  // Called once when a session closes, after the device; may be empty.
  std::function<zulErr::Status()> Closer;
  // The user-facing text of a connection failure; may be empty.
  std::function<void(const std::string&)> OnError;
  // Every status change; must be set.
  std::function<void(const VpnClientStatus&)> OnStatusChange;
  // Tested before each connection attempt.
  std::function<zulErr::Status()> CanConnect;
  std::string Id;
  std::string Sk;
  // (in-China server, out-of-China server), each "host:port".
  std::function<zulErr::Result<std::pair<std::string, std::string>>()> GetInOutChinaServerAddr;
  bool IsAndroidChinaNotToVPN = false;
  bool IsDirectProxyTest = false;
};

}  // namespace kwVpnCommon
