/*
 * Tests how UdpVpnServer::Start checks the listen address and how Stop behaves. Each bad address
 * fails with a message that names the whole address. Port 0 binds a port the system picks. Stop
 * returns promptly, and a second call still returns.
 */
#include "Velmar/kwVpn/kwVpnServer/vpnServer.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kwVpnServer {
namespace {

using namespace std::chrono_literals;

TEST(UdpVpnServer, ListenAddressesAreCheckedWhole) {
  struct Case {
    const char* listen;
    const char* error;
  } cases[] = {
      {"127.0.0.1:abc", "[UdpVpnServer.Start] address 127.0.0.1:abc: invalid port"},
      {"127.0.0.1:70000", "[UdpVpnServer.Start] address 127.0.0.1:70000: invalid port"},
      {"127.0.0.1", "[UdpVpnServer.Start] address 127.0.0.1: missing port in address"},
      {"nohost:1", "[UdpVpnServer.Start] bad address nohost:1"},
  };
  for (const auto& c : cases) {
    ServerOptions o;
    o.listen = c.listen;
    auto s = UdpVpnServer::Start(o);
    ASSERT_FALSE(s) << c.listen;
    EXPECT_EQ(s.error().Message(), c.error);
  }
  // Port 0 binds whatever port is free, so Addr must report the chosen port rather than 0.
  ServerOptions o;
  o.listen = "127.0.0.1:0";
  auto s = UdpVpnServer::Start(o);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Addr(), "127.0.0.1:" + std::to_string((*s)->Port()));
  EXPECT_NE((*s)->Port(), 0);
}

// Start({}) uses default options, so this also shows the defaults start a server.
TEST(UdpVpnServer, StopEndsTheReceivingTaskAtOnce) {
  auto s = UdpVpnServer::Start({});
  ASSERT_TRUE(s) << s.error().Message();
  auto start = std::chrono::steady_clock::now();
  (*s)->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  (*s)->Stop();  // runs once
}

}  // namespace
}  // namespace kwVpnServer
