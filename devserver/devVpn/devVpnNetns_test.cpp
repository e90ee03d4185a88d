// The two servers for real: kernel tunnel devices in namespaces made by
// devserver/vpn-netns.sh, forwarding and masquerade there, a web host behind
// them, and a raw client of the datagram protocol on loopback in front. Needs
// root. The namespaces have a name of their own per run and are removed on
// every exit path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "Velmar/kwVpn/kwVpnPacket/packetIp.h"
#include "Velmar/kwVpn/kwVpnPacket/packetUdp.h"
#include "devserver/devAuth/secret.h"
#include "devserver/devVpn/devVpn.h"
#include "devserver/devVpnTesting/rawClient.h"
#include "zul/zulRand/zulRand.h"
#include "zul/zulSys/UniqueHandle.h"
#include "zul/zulTesting/zulTesting.h"

namespace devVpn {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using devVpnTesting::RawClient;

constexpr kwVpnPacket::Ip4 kAbroad{203, 0, 113, 80};
constexpr kwVpnPacket::Ip4 kInChina{1, 2, 4, 8};
constexpr uint16_t kDownloadPort = 8080;

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int shell(const std::string& command) {
  return std::system(command.c_str());
}

// The namespaces of one run; removed when it goes out of scope.
struct Layout {
  std::string prefix = "pvn" + zulRand::MustCryptoRandHex(4);
  std::string script = std::string(PALLOWIN_SOURCE_DIR) + "/devserver/vpn-netns.sh";
  bool up = false;
  Layout() {
    up = shell("bash " + script + " up " + prefix +
               " --web 203.0.113.80 --web 1.2.4.8 >/dev/null") == 0;
  }
  ~Layout() { shell("bash " + script + " down " + prefix); }
};

// A download service on the web host: a datagram "N" to port 8080 is answered
// with N bytes in datagrams of 1000.
class DownloadHost {
 public:
  explicit DownloadHost(const std::string& netns) {
    auto st = RunInNetns(netns, [&] {
      sock_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kDownloadPort);
      std::memcpy(&a.sin_addr, kAbroad.data(), 4);
      if (::bind(sock_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) sock_.reset();
    });
    if (!st || !sock_) return;
    task_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  bool Ok() const { return static_cast<bool>(sock_); }

 private:
  void serve(std::stop_token stop) {
    char buf[64];
    Bytes chunk(1000, 'd');
    while (!stop.stop_requested()) {
      pollfd p{sock_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(sock_.get(), buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      buf[n] = 0;
      for (long left = std::atol(buf); left > 0; left -= 1000) {
        ::sendto(sock_.get(), chunk.data(), std::min<long>(left, 1000), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
        std::this_thread::sleep_for(200us);  // gently: the client reads one at a time
      }
    }
  }
  zulSys::UniqueFd sock_;
  std::jthread task_;
};

Bytes bytesOf(const kwVpnPacket::IpPacket& p) {
  auto b = p.SerializeToBuf();
  return Bytes(b.begin(), b.end());
}

Bytes icmpEcho(kwVpnPacket::Ip4 to, uint16_t seq) {
  Bytes b(28, 0);
  b[0] = 0x45;
  b[3] = 28;
  b[8] = 64;
  b[9] = kwVpnPacket::kProtoICMP;
  std::copy(kwVpnCommon::ClientIp.begin(), kwVpnCommon::ClientIp.end(), b.begin() + 12);
  std::copy(to.begin(), to.end(), b.begin() + 16);
  b[20] = 8;  // echo request
  b[26] = uint8_t(seq >> 8), b[27] = uint8_t(seq);
  kwVpnPacket::NewIpPacketFromBuf(b).value().RecomputeCheckSum();
  uint16_t s = kwVpnPacket::InternetChecksum(std::span(b).subspan(20), 2);
  b[22] = uint8_t(s >> 8), b[23] = uint8_t(s);
  return b;
}

TEST(VpnServersInNamespaces, ARawClientReachesTheWebHostsAndTheTrafficIsCounted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and tunnel devices";
  Layout layout;
  ASSERT_TRUE(layout.up);
  DownloadHost web(layout.prefix + "-web");
  ASSERT_TRUE(web.Ok());

  auto dir =
      std::filesystem::temp_directory_path() / ("devVpnNetns_" + zulRand::MustCryptoRandHex(6));
  std::filesystem::create_directories(dir);
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  auto store = std::move(*devStore::Store::Open(dir / "db"));
  devAuth::PasswordHasher hasher(devAuth::PasswordCost{256, 1, 1});
  devAuth::SessionKeys keys(devAuth::Key{3});
  devAccount::Accounts accounts(*store, hasher, keys, now);
  const int64_t trial = 10 << 20;
  auto user = *store->CreateAccount("net@example.com", *hasher.Hash("pw"), now(), trial);

  Config c;
  c.InChinaPort = 0;
  c.OutChinaPort = 0;
  c.InChinaNetns = layout.prefix + "-in";
  c.OutChinaNetns = layout.prefix + "-out";
  c.CountInterval = 1s;
  auto servers = Servers::Start(c, accounts, OpenTunnelDevice);
  ASSERT_TRUE(servers) << servers.error().Message();

  // Abroad through the out-of-China server: a download of 200 kB over UDP.
  auto out = *RawClient::Dial("127.0.0.1:" + std::to_string((*servers)->OutChinaPort()));
  ASSERT_EQ(out->Auth(user.Id, keys.For(user))->Cmd, kwVpnCommon::CmdNewClientId);
  const std::string ask = "200000";
  ASSERT_TRUE(out->SendData(bytesOf(kwVpnPacket::NewUdpIpPacket(
      {kwVpnCommon::ClientIp, 40000, kAbroad, kDownloadPort},
      std::span(reinterpret_cast<const uint8_t*>(ask.data()), ask.size())))));
  size_t got = 0;
  while (got < 200000) {
    auto r = out->ReceiveCmd(kwVpnCommon::CmdData, 20s);
    ASSERT_TRUE(r) << "after " << got << " bytes: " << r.error().Message();
    auto p = kwVpnPacket::NewIpPacketFromBuf(r->Data).value();
    ASSERT_EQ(kwVpnPacket::Ip4String(p.GetDstIp()), "172.21.0.1");
    ASSERT_EQ(p.GetDstPort(), 40000);
    ASSERT_EQ(kwVpnPacket::Ip4String(p.GetSrcIp()), "203.0.113.80");
    ASSERT_TRUE(p.CheckSumCorrect());
    got += p.GetUdpBody().size();
  }

  // In China through the other server: the web host's kernel answers a ping.
  auto in = *RawClient::Dial("127.0.0.1:" + std::to_string((*servers)->InChinaPort()));
  ASSERT_EQ(in->Auth(user.Id, keys.For(user))->Cmd, kwVpnCommon::CmdNewClientId);
  ASSERT_TRUE(in->SendData(icmpEcho(kInChina, 1)));
  auto pong = in->ReceiveCmd(kwVpnCommon::CmdData, 20s);
  ASSERT_TRUE(pong) << pong.error().Message();
  auto pp = kwVpnPacket::NewIpPacketFromBuf(pong->Data).value();
  EXPECT_EQ(pp.ICMPGetType(), 0);  // echo reply
  EXPECT_EQ(kwVpnPacket::Ip4String(pp.GetSrcIp()), "1.2.4.8");
  EXPECT_EQ(kwVpnPacket::Ip4String(pp.GetDstIp()), "172.21.0.1");

  // The account's figure drops by what went through (both ways, IP packets).
  const int64_t atLeast = 200000 + 200 * 28;
  auto left = [&] { return (*store->FindById(user.Id, now()))->TestTransfer; };
  zulTesting::WaitUntil([&] { return left() <= trial - atLeast; }, 20s);
  EXPECT_LE(left(), trial - atLeast);
  EXPECT_GT(left(), trial - atLeast - 20000);
  (*servers)->Stop();
}

}  // namespace
}  // namespace devVpn
