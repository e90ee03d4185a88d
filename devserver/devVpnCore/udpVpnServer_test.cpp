// The server on a real loopback port, with an in-memory device behind it and
// a raw client of the datagram protocol in front.
#include "devserver/devVpnCore/udpVpnServer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>

#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "Velmar/kwVpn/kwVpnPacket/packetUdp.h"
#include "Velmar/kwVpn/kwVpnTesting/packetDeviceFake.h"
#include "Velmar/kwVpn/kwVpnTesting/testClock.h"
#include "devserver/devVpnTesting/rawClient.h"

namespace devVpnCore {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using devVpnTesting::RawClient;
using kwVpnPacket::Ip4String;

const Ip4 kWeb{93, 184, 216, 34};

// Builds a serialized IPv4 UDP packet carrying text; it serves both as client traffic and as
// device answers.
Bytes udp(Ip4 src, uint16_t sport, Ip4 dst, uint16_t dport, std::string_view text) {
  auto p = kwVpnPacket::NewUdpIpPacket(
      {src, sport, dst, dport},
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  auto b = p.SerializeToBuf();
  return Bytes(b.begin(), b.end());
}

// Collects CountTraffic calls per account. WaitFor blocks for up to 20 s until an account's total
// reaches n, because counting happens on the housekeeping thread.
struct Counted {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int64_t> bytes;
  void Add(const std::string& account, int64_t n) {
    std::lock_guard lock(mu);
    bytes[account] += n;
    cv.notify_all();
  }
  bool WaitFor(const std::string& account, int64_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return bytes[account] >= n; });
  }
};

// End to end: authenticate, send a packet through to the device, answer it back, echo a
// keep-alive, count the traffic, and stop.
TEST(UdpVpnServer, CarriesPacketsBetweenClientAndDevice) {
  kwVpnTesting::TestClock clock;
  Counted counted;
  auto device = std::make_shared<kwVpnTesting::PacketDeviceFake>();
  ServerOptions so;
  so.Device = device;
  // A pool is required alongside a device; Start refuses a device without one.
  so.Core.Pool = PoolConfig{};
  so.Core.Clock = &clock;
  so.Core.CountTraffic = [&](const std::string& account,
                             int64_t n) -> zulErr::Result<std::optional<std::string>> {
    counted.Add(account, n);
    // nullopt keeps the account's sessions; returning a text would end them all with that text.
    return std::nullopt;
  };
  auto server = UdpVpnServer::Start(std::move(so)).value();
  auto client = RawClient::Dial(server->Addr()).value();

  auto r = client->Auth("user-1", "secret");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Cmd, kwVpnCommon::CmdNewClientId);

  // Garbage in front of the port changes nothing for the session.
  ASSERT_TRUE(client->SendRaw(Bytes(5, 0xff)));
  // Neither datagram decrypts, so both show up below as BadEnvelope and no reply is sent.
  ASSERT_TRUE(client->SendRaw(Bytes(400, 0x11)));

  const Bytes out = udp(kwVpnCommon::ClientIp, 5353, kWeb, 53, "query");
  ASSERT_TRUE(client->SendData(out));
  ASSERT_TRUE(device->WaitWritten(1, 20s));
  auto written = device->Written().at(0);
  auto p = kwVpnPacket::NewIpPacketFromBuf(written).value();
  // The device receives the packet with its source rewritten to the session's pool address and its
  // checksum recomputed.
  EXPECT_EQ(Ip4String(p.GetSrcIp()), "172.21.0.3");
  EXPECT_TRUE(p.CheckSumCorrect());

  // The device answers to that pool address, which the server must map back to the session.
  const Bytes answer = udp(kWeb, 53, Ip4{172, 21, 0, 3}, 5353, "answer!");
  device->Inject(answer);
  auto back = client->ReceiveCmd(kwVpnCommon::CmdData);
  ASSERT_TRUE(back) << back.error().Message();
  // This is the first data the server sends to this session, and sendSeq counts up from 0, so it
  // starts at 1.
  EXPECT_EQ(back->Seq, 1u);
  auto q = kwVpnPacket::NewIpPacketFromBuf(back->Data).value();
  // The answer is rewritten again on the way back, so the client sees the destination it expects
  // inside the tunnel.
  EXPECT_EQ(Ip4String(q.GetDstIp()), "172.21.0.1");
  EXPECT_TRUE(q.CheckSumCorrect());

  ASSERT_TRUE(client->SendKeepAlive(77));
  auto echo = client->ReceiveCmd(kwVpnCommon::CmdKeepAlive);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->Seq, 77u);

  // The housekeeping task hands the traffic over once its interval has passed.
  // Stepped a second at a time, each step once the task sleeps again: an
  // advance made while it was awake would leave its next wake-up a second
  // beyond the moved time, never reached.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(clock.Step(1));
  // The expected total is the client's packet plus the device's answer, each counted once in its
  // own direction.
  EXPECT_TRUE(counted.WaitFor("user-1", int64_t(out.size() + answer.size())));

  auto stats = server->GetCore().GetStats();
  EXPECT_EQ(stats.BadEnvelope, 2u);
  // The garbage datagrams neither created nor ended a session.
  EXPECT_EQ(stats.Sessions, 1u);

  server->Stop();
  EXPECT_TRUE(device->Closed());
  server->Stop();  // once only
}

// Without a device there is no pool and no rewrite, so OnData sees exactly the bytes the client
// sent.
TEST(UdpVpnServer, WithoutADeviceDataGoesToOnDataAsItCame) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> got;
  ServerOptions so;
  so.OnData = [&](const ClientId&, std::span<const uint8_t> ip) {
    std::lock_guard lock(mu);
    got.emplace_back(ip.begin(), ip.end());
    cv.notify_all();
  };
  auto server = UdpVpnServer::Start(std::move(so)).value();
  auto client = RawClient::Dial(server->Addr()).value();
  ASSERT_EQ(client->Auth("u", "s")->Cmd, kwVpnCommon::CmdNewClientId);
  const Bytes out = udp(kwVpnCommon::ClientIp, 1, kWeb, 2, "as it is");
  ASSERT_TRUE(client->SendData(out));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !got.empty(); }));
  EXPECT_EQ(got[0], out);
}

// Each bad setting must fail Start with its exact message, and the default settings must bind
// loopback on a nonzero port.
TEST(UdpVpnServer, StartChecksItsSettingsWhole) {
  ServerOptions noPool;
  noPool.Device = std::make_shared<kwVpnTesting::PacketDeviceFake>();
  // A device without a pool is refused before any socket opens.
  EXPECT_FALSE(UdpVpnServer::Start(std::move(noPool)));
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
    o.Listen = c.listen;
    auto s = UdpVpnServer::Start(std::move(o));
    ASSERT_FALSE(s) << c.listen;
    EXPECT_EQ(s.error().Message(), c.error);
  }
  // The default Listen asks for port 0, so the system picks the port and Port reports it.
  auto s = UdpVpnServer::Start({}).value();
  EXPECT_EQ(s->Addr(), "127.0.0.1:" + std::to_string(s->Port()));
  EXPECT_NE(s->Port(), 0);
  // Stop ends the tasks at once, and only once.
  auto start = std::chrono::steady_clock::now();
  s->Stop();
  // The 5 s bound checks that Stop does not wait out the housekeeper's sleep or hang on the
  // receive loop.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  s->Stop();
}

}  // namespace
}  // namespace devVpnCore
