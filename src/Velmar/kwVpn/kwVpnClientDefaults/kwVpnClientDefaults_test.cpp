// The session with the real seams: the built-in country data decides the
// route, and China's TCP goes to the relay over real TCP dials when the China
// switch says so.
#include "Velmar/kwVpn/kwVpnClientDefaults/kwVpnClientDefaults.h"

#include <gtest/gtest.h>

#include "Velmar/kwVpn/kwVpnClient/tunnelTestRig.h"
#include "Velmar/kwVpn/kwVpnPacket/packetIp.h"
#include "Velmar/kwVpn/kwVpnPacket/relayTestSegments.h"
#include "zul/zulIpToCountry/zulIpToCountry.h"

namespace kwVpnClientDefaults {
namespace {

using namespace std::chrono_literals;
using kwVpnClient::client;
using kwVpnClient::testing::TunnelRig;
using kwVpnClient::testing::WaitUntil;

// The first address of the built-in data in China (one per /16 is tried).
std::array<uint8_t, 4> chinaAddress() {
  for (uint32_t a = 0x01000001; a < 0xe0000000; a += 0x10000) {
    if (zulIpToCountry::MustGetCountryIsoCode(a) == "CN") {
      return {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    }
  }
  ADD_FAILURE() << "no address in China in the built-in data";
  return {};
}

std::vector<uint8_t> syn(std::array<uint8_t, 4> dst) {
  return kwVpnPacket::test::LocalSegment({{172, 21, 0, 1}, 40000, dst, 443}, 1000, 0,
                                         kwVpnPacket::kTcpSyn);
}

TEST(RealSessionOptions, ChinaTcpGoesToTheRelayOnlyWhenTheChinaSwitchSaysSo) {
  const auto cn = chinaAddress();
  for (bool chinaNotToVpn : {true, false}) {
    SCOPED_TRACE(chinaNotToVpn ? "China not through the tunnel" : "China through the tunnel");
    zulTask::TaskGroup readers;  // waited for once the rig is gone
    TunnelRig rig;
    // The relay's dials go through zulNet::DialTcp; this hook refuses each before
    // it connects, so no traffic leaves the machine.
    std::atomic<int> tcpDials{0};
    zulNet::TcpDialOptions tcp;
    tcp.BeforeConnect = [&](intptr_t, bool) -> zulErr::Status {
      ++tcpDials;
      return zulErr::Fail("test: no outgoing connection");
    };
    auto o = RealSessionOptions(readers, tcp);
    o.clock = &rig.clock;
    rig.vpn = std::make_unique<client>(o);
    auto req = rig.Request();
    req.IsAndroidChinaNotToVPN = chinaNotToVpn;
    rig.vpn->connect(req);
    ASSERT_EQ(rig.vpn->getCurrentStatus().String(), "Connected");
    auto dev = rig.Device();
    const auto packet = syn(cn);
    dev->Inject(packet);
    if (chinaNotToVpn) {
      // The relay answers the SYN for the remote side and dials it.
      ASSERT_TRUE(dev->WaitWritten(1));
      auto answer = kwVpnPacket::NewOwnedIpPacket(dev->Written().at(0));
      EXPECT_TRUE(answer.TcpHasSynFlag() && answer.TcpHasAckFlag()) << answer.String();
      EXPECT_EQ(answer.TcpGetAcknowledgmentNumber(), 1001u);
      EXPECT_TRUE(WaitUntil([&] { return tcpDials.load() == 1; }));
      const auto icmp = kwVpnClient::testing::Ip4Packet(1, cn, 0);
      dev->Inject(icmp);
      ASSERT_TRUE(TunnelRig::WaitData(*rig.in, icmp));
      auto atIn = TunnelRig::DataAt(*rig.in);
      EXPECT_EQ(std::count(atIn.begin(), atIn.end(), packet), 0);
    } else {
      EXPECT_TRUE(TunnelRig::WaitData(*rig.in, packet)) << "to the in-China link";
      EXPECT_EQ(tcpDials.load(), 0);
    }
    EXPECT_TRUE(TunnelRig::DataAt(*rig.out).empty()) << "nothing of China's goes out of China";
    rig.vpn->disConnect();
  }
}

}  // namespace
}  // namespace kwVpnClientDefaults
