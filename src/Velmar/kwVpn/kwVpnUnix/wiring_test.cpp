// The real state machine with a request of this package over fakes of the
// system (route table, tunnel device) and two VPN servers of the tunnel
// protocol on loopback: connect puts the routes in, disconnect takes them out.
#include <gtest/gtest.h>

#include "Velmar/kwVpn/kwVpnClient/tunnelTestRig.h"
#include "Velmar/kwVpn/kwVpnUnix/client.h"
#include "Velmar/kwVpn/kwVpnUnix/vpnSystemFake_test.h"
#include "zul/zulNet/udpConn.h"

namespace kwVpnUnix {
namespace {

using kwVpnClient::testing::Ip4Packet;
using kwVpnClient::testing::TunnelRig;
using testing::Machine;
using testing::Strings;

TEST(Wiring, ConnectPutsTheRoutesInAndDisConnectTakesThemOut) {
  TunnelRig rig;
  Machine m;
  const Strings before = m.sys.Table();
  VpnSystem sys = m.System();
  sys.Dial = kwVpnClient::testing::ClockDeadlineDialer(zulNet::NewUdpDialer(), rig.clock);
  NewVpnClientRequestRequest in;
  in.UserId = "user-1";
  in.UserSk = "secret-1";
  in.GetInOutChinaServerAddr = [&]() -> zulErr::Result<std::pair<std::string, std::string>> {
    return std::pair{rig.inAddr, rig.outAddr};
  };
  auto req = NewVpnClientRequest(in, sys);
  auto rigReq = rig.Request();  // the rig's status and error recorders
  req.OnStatusChange = rigReq.OnStatusChange;
  req.OnError = rigReq.OnError;

  rig.vpn->connect(req);
  ASSERT_EQ(rig.vpn->getCurrentStatus().String(), "Connected") << rig.vpn->getLastError();
  Strings table = m.sys.Table();
  EXPECT_EQ(std::count(table.begin(), table.end(), "127.0.0.1/32 via 192.168.1.1 if 2 metric 30"),
            1)
      << "both servers live on one host: one route through the physical gateway";
  for (const char* r :
       {"0.0.0.0/1 via 172.21.0.2 if 7 metric 30", "128.0.0.0/1 via 172.21.0.2 if 7 metric 30"})
    EXPECT_NE(std::find(table.begin(), table.end(), r), table.end()) << r;
  EXPECT_EQ(m.journal->Changes().size(), 3u) << "the host route, the device's routes, its DNS";

  // A packet from the device reaches the out-of-China server.
  const uint8_t body[] = {'h', 'i'};
  auto packet = Ip4Packet(17, {8, 8, 4, 4}, 443, body);
  m.Device(0)->Inject(packet);
  EXPECT_TRUE(TunnelRig::WaitData(*rig.out, packet));

  rig.vpn->disConnect();
  EXPECT_EQ(rig.Statuses(), (Strings{"Connecting", "Connected", "DisConnecting", "DisConnected"}));
  EXPECT_EQ(m.Device(0)->CloseCount(), 1);
  EXPECT_EQ(m.sys.Table(), before);
  EXPECT_TRUE(m.journal->Changes().empty());
}

}  // namespace
}  // namespace kwVpnUnix
