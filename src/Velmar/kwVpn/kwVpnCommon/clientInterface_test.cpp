/*
 * Tests the Chinese status texts and the fixed tunnel config: the default key, the addresses and
 * the debug verbosity.
 */
#include "Velmar/kwVpn/kwVpnCommon/clientInterface.h"

#include <gtest/gtest.h>

#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "zul/zulTesting/zulTesting.h"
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
  // The case-differing "Disconnected" and the empty text show that only exact matches are
  // translated.
  for (const auto& c : cases) EXPECT_EQ(VpnClientStatus(c.in).StringZh(), c.zh);
  EXPECT_EQ(VpnClientStatus(VpnClientStatusConnecting), VpnClientStatus("Connecting"));
}

TEST(VpnConfig, DefaultKeyComesFromTheKeyText) {
  EXPECT_EQ(zulSettings::vpnTunnelKeyText.size(), 92u);
  EXPECT_EQ(GetDefaultKey(), zulCrypto::Get32PskFromString(zulSettings::vpnTunnelKeyText));
  // The same address on each call shows the key is built once and kept.
  EXPECT_EQ(&GetDefaultKey(), &GetDefaultKey());
  EXPECT_EQ(ClientIpString, "172.21.0.1");
  EXPECT_EQ(ServerIp[3], 2);
  EXPECT_EQ(DebugLevel.load(), 1);
}

TEST(VpnConfig, DebugLinesFollowTheVerbosity) {
  zulTesting::LogCapture log;
  const int before = DebugLevel.load();
  struct Case {
    int verbosity;
    size_t written;  // of one level-1 and one level-2 line
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}};
  // Verbosity 3 still gives two lines, since only level-1 and level-2 lines are logged.
  for (const auto& c : cases) {
    log.Clear();
    DebugLevel = c.verbosity;
    DebugLog(1, "VpnClient", "one", 1);
    DebugLog(2, "VpnClient", "two", 2);
    EXPECT_EQ(log.Lines().size(), c.written) << c.verbosity;
    EXPECT_EQ(DebugOn(2), c.written == 2) << c.verbosity;
  }
  // Only the last case's lines remain, because the log is cleared each round.
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"VpnClient\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"one\",1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"two\",2"), std::string::npos) << lines[1];
  // Restores the verbosity so later tests see the value they started with.
  DebugLevel = before;
}

}  // namespace
