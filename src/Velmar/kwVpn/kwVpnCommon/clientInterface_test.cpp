#include "Velmar/kwVpn/kwVpnCommon/clientInterface.h"

#include <gtest/gtest.h>

#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "zulSettings/Settings.h"

namespace {

using namespace kwVpnCommon;

TEST(VpnClientStatus, StringZh) {
  struct Case {
    std::string_view in, zh;
  } cases[] = {
      {"Connected", "已连接"},         {"Connecting", "连接中"},         {"DisConnected", "已断开"},
      {"DisConnecting", "断开连接中"}, {"Disconnected", "Disconnected"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(VpnClientStatus(c.in).StringZh(), c.zh);
  EXPECT_EQ(VpnClientStatus(VpnClientStatusConnecting), VpnClientStatus("Connecting"));
}

TEST(VpnConfig, DefaultKeyComesFromTheKeyText) {
  EXPECT_EQ(zulSettings::vpnTunnelKeyText.size(), 92u);
  EXPECT_EQ(GetDefaultKey(), zulCrypto::Get32PskFromString(zulSettings::vpnTunnelKeyText));
  EXPECT_EQ(&GetDefaultKey(), &GetDefaultKey());
  EXPECT_EQ(ClientIpString, "172.21.0.1");
  EXPECT_EQ(ServerIp[3], 2);
  EXPECT_EQ(DebugLevel.load(), 1);
}

}  // namespace
