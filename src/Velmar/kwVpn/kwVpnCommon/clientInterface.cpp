/*
 * Maps the four status texts to their Chinese display texts, returning any other text unchanged.
 */
#include "Velmar/kwVpn/kwVpnCommon/clientInterface.h"

namespace kwVpnCommon {

std::string VpnClientStatus::StringZh() const {
  if (s_ == VpnClientStatusConnected) return "已连接";
  if (s_ == VpnClientStatusConnecting) return "连接中";
  if (s_ == VpnClientStatusDisConnected) return "已断开";
  if (s_ == VpnClientStatusDisConnecting) return "断开连接中";
  return s_;
}

}  // namespace kwVpnCommon
