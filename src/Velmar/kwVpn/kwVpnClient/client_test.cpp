// The tunnel session against two VPN servers on loopback UDP and a packet
// device fake, driven through the state machine as the program drives it.
#include "Velmar/kwVpn/kwVpnClient/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "Velmar/kwVpn/kwVpnClient/tunnelTestRig.h"
#include "Velmar/kwVpn/kwVpnCommon/config.h"

namespace kwVpnClient {
namespace {

using namespace std::chrono_literals;
using devVpnTesting::ClientId;
using devVpnTesting::UdpVpnServer;
using testing::BoundedCall;
using testing::Ip4Packet;
using testing::kChinaAddr;
using testing::ScriptConn;
using testing::TunnelRig;
using testing::WaitUntil;

// Sleepers of a running session on the clock: the two links' repeat checkers
// and the keep-alive task.
constexpr size_t kSessionSleepers = 3;

ClientId idOf(std::span<const uint8_t> b) {
  ClientId id{};
  std::copy_n(b.begin(), id.size(), id.begin());
  return id;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.vpn->connect(rig.Request());
    ASSERT_EQ(rig.vpn->getCurrentStatus().String(), "Connected");
    session = rig.vpn->CurrentSessionForTest();
    links = session->ServerListForTest();
    ASSERT_EQ(links.size(), 2u);
    dev = rig.Device();
  }
  TunnelRig rig;
  std::shared_ptr<oneConnectionClient> session;
  std::vector<EndToEndConnPtr> links;
  std::shared_ptr<kwVpnTesting::PacketDeviceFake> dev;
};

TEST_F(Session, FirstConnectionAuthenticatesBothLinks) {
  EXPECT_EQ(rig.Statuses(), (std::vector<std::string>{"Connecting", "Connected"}));
  for (auto* s : {rig.in.get(), rig.out.get()}) {
    auto rs = s->ReceivedPackets();
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs[0].cmd, kwVpnCommon::CmdAuth);
    EXPECT_EQ(rs[0].id, "user-1");
    EXPECT_EQ(rs[0].sk, "secret-1");
  }
  // Each link took the id its server handed out.
  EXPECT_EQ(links[0]->clientId(), rig.in->Clients().at(0));
  EXPECT_EQ(links[1]->clientId(), rig.out->Clients().at(0));
  EXPECT_EQ(rig.vpn->getLastError(), "");
}

TEST_F(Session, DevicePacketsGoToTheLinkOfTheirDestination) {
  const uint8_t body[] = {'h', 'i'};
  struct {
    const char* name;
    std::vector<uint8_t> packet;
    UdpVpnServer* to;
  } cases[] = {
      {"DNS abroad goes in China", Ip4Packet(17, {8, 8, 8, 8}, 53, body), rig.in.get()},
      {"TCP to port 53 abroad", Ip4Packet(6, {8, 8, 8, 8}, 53), rig.out.get()},
      {"TCP to China", Ip4Packet(6, kChinaAddr, 443), rig.in.get()},
      {"ICMP to China", Ip4Packet(1, kChinaAddr, 0), rig.in.get()},
      {"UDP abroad", Ip4Packet(17, {9, 9, 9, 9}, 443, body), rig.out.get()},
      {"tunnel peer passes the private filter", Ip4Packet(1, {172, 21, 0, 2}, 0), rig.out.get()},
  };
  for (auto& c : cases) {
    dev->Inject(c.packet);
    EXPECT_TRUE(TunnelRig::WaitData(*c.to, c.packet)) << c.name;
  }
  // Nothing reached the other server.
  for (auto& c : cases) {
    auto* other = c.to == rig.in.get() ? rig.out.get() : rig.in.get();
    auto got = TunnelRig::DataAt(*other);
    EXPECT_EQ(std::count(got.begin(), got.end(), c.packet), 0) << c.name;
  }

  // A private destination is dropped: the packet behind it arrives, it never does.
  auto priv = Ip4Packet(17, {192, 168, 1, 1}, 53, body);
  auto marker = Ip4Packet(17, {9, 9, 9, 9}, 7, body);
  dev->Inject(priv);
  dev->Inject(marker);
  ASSERT_TRUE(TunnelRig::WaitData(*rig.out, marker));
  for (auto* s : {rig.in.get(), rig.out.get()}) {
    auto got = TunnelRig::DataAt(*s);
    EXPECT_EQ(std::count(got.begin(), got.end(), priv), 0);
  }

  // Server to device: each server's data reaches the device.
  auto back1 = Ip4Packet(17, {172, 21, 0, 1}, 5000, body);
  auto back2 = Ip4Packet(6, {172, 21, 0, 1}, 5001);
  ASSERT_TRUE(rig.in->SendData(links[0]->clientId(), back1));
  ASSERT_TRUE(dev->WaitWritten(1));
  ASSERT_TRUE(rig.out->SendData(links[1]->clientId(), back2));
  ASSERT_TRUE(dev->WaitWritten(2));
  EXPECT_EQ(dev->Written(), (std::vector<std::vector<uint8_t>>{back1, back2}));
}

// Bursts travel in batches (one hand-over and one link write per batch) and
// keep their order per link both ways.
TEST_F(Session, BurstsKeepTheirOrderPerLinkBothWays) {
  constexpr int kBurst = 100;
  std::vector<std::vector<uint8_t>> burst, toIn, toOut;
  for (int i = 0; i < kBurst; ++i) {
    const uint8_t body[] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    // Every fifth a DNS query (the in-China link), the rest abroad.
    auto p = i % 5 == 0 ? Ip4Packet(17, {8, 8, 8, 8}, 53, body)
                        : Ip4Packet(17, {9, 9, 9, 9}, static_cast<uint16_t>(1000 + i), body);
    (i % 5 == 0 ? toIn : toOut).push_back(p);
    burst.push_back(std::move(p));
  }
  dev->InjectBurst(burst);
  ASSERT_TRUE(TunnelRig::WaitData(*rig.out, toOut.back()));
  ASSERT_TRUE(TunnelRig::WaitData(*rig.in, toIn.back()));
  EXPECT_EQ(TunnelRig::DataAt(*rig.out), toOut);
  EXPECT_EQ(TunnelRig::DataAt(*rig.in), toIn);
  EXPECT_GE(dev->BatchReads(), 1u) << "a burst is read in batches";

  std::vector<std::vector<uint8_t>> back;
  for (int i = 0; i < kBurst; ++i) {
    const uint8_t body[] = {static_cast<uint8_t>(i), 0x5a};
    back.push_back(Ip4Packet(17, {172, 21, 0, 1}, static_cast<uint16_t>(2000 + i), body));
  }
  for (const auto& p : back) ASSERT_TRUE(rig.out->SendData(links[1]->clientId(), p));
  ASSERT_TRUE(dev->WaitWritten(kBurst));
  EXPECT_EQ(dev->Written(), back);
  EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "Connected");
}

TEST_F(Session, ReceivedDataIsFiltered) {
  testing::LogCapture logs;
  const uint8_t body[] = {1, 2, 3};
  auto a = Ip4Packet(17, {172, 21, 0, 1}, 1, body);
  auto b = Ip4Packet(17, {172, 21, 0, 1}, 2, body);
  auto marker = Ip4Packet(17, {172, 21, 0, 1}, 3, body);
  const ClientId id = links[0]->clientId();

  kwVpnCommon::VpnPacket p;
  p.Cmd = kwVpnCommon::CmdData;
  p.SendSequenceId = 777;
  p.Data = a;
  ASSERT_TRUE(rig.in->SendPacket(id, p));
  ASSERT_TRUE(rig.in->SendPacket(id, p));  // the same id again: dropped
  // A foreign client id: logged and dropped.
  const uint8_t foreign[8] = {7, 7, 7, 7, 7, 7, 7, 7};
  kwVpnCommon::VpnPacket f = p;
  f.ClientId = foreign;
  f.SendSequenceId = 778;
  f.Data = b;
  ASSERT_TRUE(rig.in->SendPacket(id, f));
  // Not an IP packet: logged and dropped.
  const uint8_t junk[] = {0x45, 0, 0};
  kwVpnCommon::VpnPacket j = p;
  j.SendSequenceId = 779;
  j.Data = junk;
  ASSERT_TRUE(rig.in->SendPacket(id, j));
  ASSERT_TRUE(rig.in->SendData(id, marker));
  ASSERT_TRUE(dev->WaitWritten(2));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dev->Written(), (std::vector<std::vector<uint8_t>>{a, marker}));
  EXPECT_EQ(logs.Count("error", "client read id not equal send"), 1u);
  EXPECT_EQ(logs.Count("error", "[udp.Read] not ip packet"), 1u);
  EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "Connected");
}

TEST_F(Session, RepeatWindowForgetsAnIdAfterTenSeconds) {
  const uint8_t body[] = {4};
  auto a = Ip4Packet(17, {172, 21, 0, 1}, 1, body);
  kwVpnCommon::VpnPacket p;
  p.Cmd = kwVpnCommon::CmdData;
  p.SendSequenceId = 4242;
  p.Data = a;
  const ClientId id = links[0]->clientId();
  ASSERT_TRUE(rig.in->SendPacket(id, p));
  ASSERT_TRUE(dev->WaitWritten(1));
  auto start = rig.clock.Now();
  // Within the window the id is a repeat...
  ASSERT_TRUE(rig.clock.Step(kSessionSleepers));  // the first clean-up, 5 s on
  ASSERT_TRUE(rig.clock.WaitSleepers(kSessionSleepers));
  ASSERT_TRUE(rig.in->SendPacket(id, p));
  auto marker = Ip4Packet(17, {172, 21, 0, 1}, 2, body);
  ASSERT_TRUE(rig.in->SendData(id, marker));
  ASSERT_TRUE(dev->WaitWritten(2));
  EXPECT_EQ(dev->Written().at(1), marker);
  // ...and more than 10 s after its last sighting it is new again.
  do {
    ASSERT_TRUE(rig.clock.Step(kSessionSleepers));
    ASSERT_TRUE(rig.clock.WaitSleepers(kSessionSleepers));
  } while (rig.clock.Now() - start < 15s);
  ASSERT_LT(rig.clock.Now() - start, 30s) << "no keep-alive pass in between";
  ASSERT_TRUE(rig.in->SendPacket(id, p));
  ASSERT_TRUE(dev->WaitWritten(3));
  EXPECT_EQ(dev->Written().at(2), a);
}

TEST_F(Session, ClientIdNotFoundReauthenticatesOnThatLink) {
  const uint8_t body[] = {5};
  auto first = Ip4Packet(17, {9, 9, 9, 9}, 80, body);
  auto second = Ip4Packet(17, {9, 9, 9, 9}, 81, body);
  const ClientId old = links[1]->clientId();
  rig.out->ForgetClient(old);
  dev->Inject(first);
  // The server answers "Client Id Not Found"; the session sends one new
  // authentication on that link and takes the new id from the answer.
  ASSERT_TRUE(WaitUntil([&] { return rig.out->Clients().size() == 1; }));
  const ClientId fresh = rig.out->Clients().at(0);
  ASSERT_TRUE(WaitUntil([&] { return links[1]->clientId() == fresh; }));
  EXPECT_EQ(TunnelRig::CountCmd(*rig.out, kwVpnCommon::CmdAuth), 2u);
  EXPECT_EQ(TunnelRig::CountCmd(*rig.in, kwVpnCommon::CmdAuth), 1u);
  dev->Inject(second);
  ASSERT_TRUE(TunnelRig::WaitData(*rig.out, second));
  auto rs = rig.out->ReceivedPackets();
  EXPECT_EQ(rs.back().clientId, fresh) << "later packets carry the new id";
  EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "Connected");
  EXPECT_EQ(rig.Statuses().size(), 2u);
}

TEST_F(Session, NewClientIdFromTheServerIsUsedForLaterPackets) {
  const uint8_t fresh[8] = {1, 3, 5, 7, 9, 11, 13, 15};
  kwVpnCommon::VpnPacket p;
  p.Cmd = kwVpnCommon::CmdNewClientId;
  p.NewClientId = fresh;
  ASSERT_TRUE(rig.in->SendPacket(links[0]->clientId(), p));
  ASSERT_TRUE(WaitUntil([&] { return links[0]->clientId() == idOf(fresh); }));
}

TEST_F(Session, ServerErrorsEndTheSession) {
  struct {
    uint8_t cmd;
    std::string text;
    std::string shown;
  } cases[] = {
      {kwVpnCommon::CmdError, "SessionIdNotExist", "超出账号连接限制,您已被断开连接. \n"},
      {kwVpnCommon::CmdError, "account blocked", "account blocked"},
      {kwVpnCommon::CmdClose, "", "[newUdpReadThread] unexpect cmd[6]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.shown);
    if (rig.vpn->getCurrentStatus().String() != "Connected") {
      rig.vpn->connect(rig.Request());
      ASSERT_EQ(rig.vpn->getCurrentStatus().String(), "Connected");
      links = rig.vpn->CurrentSessionForTest()->ServerListForTest();
    }
    auto device = rig.Device();
    size_t errorsBefore = rig.Errors().size();
    kwVpnCommon::VpnPacket p;
    p.Cmd = c.cmd;
    p.ErrorMessage = c.text;
    ASSERT_TRUE(rig.out->SendPacket(links[1]->clientId(), p));
    ASSERT_TRUE(WaitUntil([&] { return rig.Errors().size() == errorsBefore + 1; }));
    EXPECT_EQ(rig.Errors().back(), c.shown);
    EXPECT_EQ(rig.vpn->getLastError(), c.shown);
    EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "DisConnected");
    EXPECT_EQ(rig.Statuses().back(), "DisConnected");
    EXPECT_TRUE(WaitUntil([&] { return device->Closed(); }));
    // Both servers get the links' close packets.
    EXPECT_TRUE(WaitUntil([&] { return TunnelRig::CountCmd(*rig.in, kwVpnCommon::CmdClose) > 0; }));
  }
}

TEST_F(Session, KeepAliveEchoAndTimeout) {
  testing::LogCapture logs;
  rig.out->SetEchoKeepAlive(false);
  auto start = rig.clock.Now();
  // To the first pass, 30 s after the session started.
  while (rig.clock.Now() - start < 30s) ASSERT_TRUE(rig.clock.Step(kSessionSleepers));
  // The in-China link answers at once; the task then moves to the other link.
  ASSERT_TRUE(rig.in->WaitReceived([](auto& rs) {
    return std::count_if(rs.begin(), rs.end(), [](auto& r) { return r.cmd == 5; }) == 1;
  }));
  ASSERT_TRUE(rig.out->WaitReceived([](auto& rs) {
    return std::count_if(rs.begin(), rs.end(), [](auto& r) { return r.cmd == 5; }) == 1;
  }));
  // 60 sends a second apart, then the timeout log, then the next pass 30 s on.
  // (After each step the woken tasks have done their work once all sleep again;
  // the server's record of what arrived may lag behind, so only the client's
  // own log decides when the pass has ended.)
  // The step that ends the pass also ends the keep-alive task (the session
  // reconnects), so after each step either every task sleeps again or the
  // timeout has been logged.
  auto timedOut = [&] { return logs.Count("error", "keep alive timeout") > 0; };
  while (!timedOut()) {
    ASSERT_TRUE(rig.clock.Step(kSessionSleepers));
    ASSERT_TRUE(
        WaitUntil([&] { return timedOut() || rig.clock.WaitSleepers(kSessionSleepers, 5ms); }));
    ASSERT_LT(rig.clock.Now() - start, 200s);
  }
  auto passEnd = rig.clock.Now();
  EXPECT_EQ(passEnd - start, 30s + 60s);
  ASSERT_TRUE(rig.out->WaitReceived([](auto& rs) {
    return std::count_if(rs.begin(), rs.end(), [](auto& r) { return r.cmd == 5; }) >= 60;
  }));
  std::vector<uint32_t> ids;
  for (auto& r : rig.out->ReceivedPackets()) {
    if (r.cmd == kwVpnCommon::CmdKeepAlive) ids.push_back(r.seq);
  }
  ASSERT_EQ(ids.size(), 60u);
  EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [&](uint32_t v) { return v == ids[0]; }));
  EXPECT_EQ(logs.Count("error", "[keepAliveThread] client id:[" + links[1]->clientIdString() +
                                    "] keep alive timeout,id [" + std::to_string(ids[0]) + "]"),
            1u);
  EXPECT_EQ(TunnelRig::CountCmd(*rig.in, kwVpnCommon::CmdKeepAlive), 1u);
  // A server silent for a whole pass has stopped answering: the session
  // reconnects, and the status shown leaves "Connected".
  ASSERT_TRUE(WaitUntil([&] { return rig.Statuses().size() >= 3; }));
  EXPECT_EQ(rig.Statuses()[2], "Connecting");
  EXPECT_TRUE(WaitUntil([&] { return dev->Closed(); }));
  EXPECT_TRUE(rig.Errors().empty());
}

TEST_F(Session, ReconnectsAfterARefusedPort) {
  SKIP_UNLESS_REFUSALS_REPORTED();
  const uint8_t body[] = {1};
  const std::string port = std::to_string(rig.in->Port());
  rig.in.reset();  // the in-China server goes away
  auto dns = Ip4Packet(17, {8, 8, 8, 8}, 53, body);
  dev->Inject(dns);
  // The refused answer makes the session close and reconnect, dialing every
  // second on the never-ending schedule.
  ASSERT_TRUE(WaitUntil([&] { return rig.Statuses().size() == 3; }));
  EXPECT_EQ(rig.Statuses().back(), "Connecting");
  EXPECT_TRUE(dev->Closed());
  EXPECT_EQ(rig.closerCalls.load(), 1);
  // A few tries fail; then the server is back on the same port.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.clock.Step(3));
  rig.in = TunnelRig::startServer("127.0.0.1:" + port);
  ASSERT_TRUE(WaitUntil(
      [&] {
        rig.clock.Step(3, 20ms);
        return rig.Statuses().size() >= 4;
      },
      20s));
  EXPECT_EQ(rig.Statuses(),
            (std::vector<std::string>{"Connecting", "Connected", "Connecting", "Connected"}));
  EXPECT_EQ(rig.vpn->getLastError(), "");
  ASSERT_EQ(rig.DeviceCount(), 2u);
  auto again = Ip4Packet(17, {8, 8, 8, 8}, 53, body);
  rig.Device()->Inject(again);
  EXPECT_TRUE(TunnelRig::WaitData(*rig.in, again));
}

TEST_F(Session, StrayOrDamagedDatagramsAreDroppedAndTheSessionStaysUp) {
  testing::LogCapture logs;
  const int level = kwVpnCommon::DebugLevel.exchange(2);
  const ClientId id = links[0]->clientId();
  auto sealed = [](std::vector<uint8_t> plain) {
    return zulCrypto::EncryptV3(kwVpnCommon::GetDefaultKey(), plain);
  };
  // A packet of this link's id with command `cmd` and the bytes behind it.
  auto packet = [&](uint8_t cmd, std::vector<uint8_t> rest) {
    std::vector<uint8_t> p(id.begin(), id.end());
    p.push_back(cmd);
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
  };
  struct {
    const char* name;
    std::vector<uint8_t> datagram;
  } cases[] = {
      {"too short to open", {1, 2, 3}},
      {"not sealed with the tunnel key", std::vector<uint8_t>(64, 0xab)},
      {"opens, shorter than a packet header", sealed({1, 2, 3, 4})},
      {"opens, unknown command", sealed(packet(7, {}))},
      {"opens, data header cut short", sealed(packet(kwVpnCommon::CmdData, {0, 0}))},
  };
  const uint8_t body[] = {9};
  uint64_t n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rig.in->SendRaw(id, c.datagram));
    // The next datagram still reaches the device: the one before was dropped.
    auto back = Ip4Packet(17, {172, 21, 0, 1}, static_cast<uint16_t>(6000 + n), body);
    ASSERT_TRUE(rig.in->SendData(id, back));
    ASSERT_TRUE(dev->WaitWritten(++n));
    EXPECT_EQ(dev->Written().back(), back);
    EXPECT_EQ(links[0]->DroppedDatagrams(), n);
  }
  // Traffic still goes out on that link too.
  auto out = Ip4Packet(17, {8, 8, 8, 8}, 53, body);
  dev->Inject(out);
  EXPECT_TRUE(TunnelRig::WaitData(*rig.in, out));
  kwVpnCommon::DebugLevel = level;
  EXPECT_FALSE(session->Closed());
  EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "Connected");
  EXPECT_EQ(rig.Statuses().size(), 2u);
  EXPECT_EQ(rig.Errors().size(), 0u);
  EXPECT_EQ(links[1]->DroppedDatagrams(), 0u);
  EXPECT_EQ(logs.Count("vpnClient", "[newUdpReadThread] datagram dropped:"), std::size(cases));
  EXPECT_EQ(logs.Count("vpnClient", "[zulCrypto.DecryptV3] magicCode not match"), 1u);
}

// A session that loses its device or its link's socket (for reasons other than
// a refused port or an unreachable network, which reconnect) ends itself, and
// the status shows it: it leaves "Connected" with the error as the user's text.
TEST(SessionEndsItself, DeviceOrLinkFailureLeavesConnectedWithAnError) {
  struct {
    const char* name;
    // Spoils the request before the connect (optional).
    std::function<void(TunnelRig&, VpnClientRequest&)> before;
    // Breaks the running session (optional).
    std::function<void(TunnelRig&)> after;
    std::string shown;
  } cases[] = {
      {"the device fails its first read, as the connect finishes",
       [](TunnelRig& rig, VpnClientRequest& req) {
         req.EstablishTun = [&rig, establish = req.EstablishTun](int mtu) {
           auto d = establish(mtu);
           rig.Device()->InjectReadError("device gone");
           return d;
         };
       },
       nullptr, "[tunReadProcess.read] device gone"},
      {"the device fails a read while running", nullptr,
       [](TunnelRig& rig) { rig.Device()->InjectReadError("device gone"); },
       "[tunReadProcess.read] device gone"},
      {"a link's socket fails a read while running", nullptr,
       [](TunnelRig& rig) {
         rig.LastConnTo(rig.outAddr)->FailNextRead("read udp: operation not permitted");
         auto links = rig.vpn->CurrentSessionForTest()->ServerListForTest();
         const uint8_t body[] = {1};
         ASSERT_TRUE(
             rig.out->SendData(links[1]->clientId(), Ip4Packet(17, {172, 21, 0, 1}, 1, body)));
       },
       "[udpReadProcess.read] read udp: operation not permitted"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelRig rig;
    auto req = rig.Request();
    if (c.before) c.before(rig, req);
    rig.vpn->connect(req);
    auto session = rig.vpn->CurrentSessionForTest();
    if (c.after) c.after(rig);
    ASSERT_TRUE(WaitUntil([&] { return rig.Errors().size() == 1; }));
    EXPECT_EQ(rig.Errors()[0], c.shown);
    EXPECT_EQ(rig.vpn->getLastError(), c.shown);
    EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "DisConnected");
    EXPECT_EQ(rig.vpn->GetExpectStatus().String(), "DisConnected");
    EXPECT_EQ(rig.Statuses(),
              (std::vector<std::string>{"Connecting", "Connected", "DisConnected"}));
    EXPECT_TRUE(rig.Device()->Closed());
    EXPECT_EQ(rig.closerCalls.load(), 1);
    EXPECT_TRUE(WaitUntil([&] { return session->Ended(); }));
    EXPECT_EQ(TunnelRig::CountCmd(*rig.in, kwVpnCommon::CmdAuth), 1u) << "no reconnect";
    // The user's disconnect finds nothing to do; a connect starts afresh.
    rig.vpn->disConnect();
    EXPECT_EQ(rig.Statuses().size(), 3u);
    rig.vpn->connect(rig.Request());
    EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "Connected");
    EXPECT_EQ(rig.vpn->getLastError(), "");
  }
}

// A link read that says the way to the server is down for now (an ICMP
// message, a lost link) reconnects, as a refused port does: the status shows
// the connecting state and the session comes back by itself.
TEST(SessionReconnects, APathThatIsDownForNowReconnects) {
  for (const char* text :
       {"read udp: no route to host", "read udp: host is down", "read udp: network is down"}) {
    SCOPED_TRACE(text);
    TunnelRig rig;
    rig.vpn->connect(rig.Request());
    ASSERT_EQ(rig.vpn->getCurrentStatus().String(), "Connected");
    rig.LastConnTo(rig.outAddr)->FailNextRead(text);
    auto links = rig.vpn->CurrentSessionForTest()->ServerListForTest();
    const uint8_t body[] = {1};
    ASSERT_TRUE(rig.out->SendData(links[1]->clientId(), Ip4Packet(17, {172, 21, 0, 1}, 1, body)));
    ASSERT_TRUE(WaitUntil([&] { return rig.Statuses().size() >= 4; }));
    EXPECT_EQ(rig.Statuses()[2], "Connecting");
    EXPECT_EQ(rig.Statuses()[3], "Connected");
    EXPECT_TRUE(rig.Errors().empty());
    EXPECT_EQ(TunnelRig::CountCmd(*rig.in, kwVpnCommon::CmdAuth), 2u) << "authenticated anew";
    rig.vpn->disConnect();
    EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "DisConnected");
  }
}

class FakeRelay : public kwVpnPacket::TunEventOnTunProcessor {
 public:
  void ReadFromTun(std::vector<uint8_t> packet) override {
    std::function<void(std::vector<uint8_t>)> cb;
    {
      std::lock_guard lock(mu);
      got.push_back(packet);
      cb = write;
    }
    // Answer each packet with one segment for the local side.
    auto answer = packet;
    answer[19] ^= 1;
    cb(std::move(answer));
  }
  void SetWriteToTunCallback(std::function<void(std::vector<uint8_t>)> f) override {
    std::lock_guard lock(mu);
    write = std::move(f);
  }
  void CloseFromTun() override { ++closed; }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> got;
  std::function<void(std::vector<uint8_t>)> write;
  std::atomic<int> closed{0};
};

// A session's own manager: one request, and a count of what its session told it.
struct RecordingManager : clientManager {
  VpnClientRequest req;
  std::atomic<int> told{0};
  VpnClientRequest GetRequest() override { return req; }
  void reConnect(oneConnectionClient*) override { ++told; }
  void connOnError(oneConnectionClient*, const std::string&) override { ++told; }
};

// A stop while both links wait for the answer to their authentication (which
// never comes: the clock stands still) wakes the dials at once; the connect
// fails, nothing is opened and the manager hears nothing.
TEST(SessionStop, AStopDuringTheDialsFailsTheConnectAtOnce) {
  struct {
    const char* name;
    std::function<void(oneConnectionClient&)> stop;
  } cases[] = {
      {"the user gives up", [](oneConnectionClient& s) { s.CancelConnect(); }},
      {"disconnect", [](oneConnectionClient& s) { s.disconnect(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelRig rig;
    RecordingManager manager;
    manager.req = rig.Request();
    std::mutex mu;
    std::vector<std::shared_ptr<ScriptConn>> conns;
    manager.req.Dialer = [&](std::string_view,
                             std::string_view) -> zulErr::Result<zulNet::ConnPtr> {
      auto conn = std::make_shared<ScriptConn>(rig.clock, nullptr);  // nobody answers
      std::lock_guard lock(mu);
      conns.push_back(conn);
      return conn;
    };
    SessionOptions o;
    o.clock = &rig.clock;
    oneConnectionClient session(manager, o);
    zulErr::Status result;
    {
      BoundedCall connect([&] { result = session.connect(true); });
      EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard lock(mu);
        return conns.size() == 2 && conns[0]->Writes().size() == 1 &&
               conns[1]->Writes().size() == 1;
      }));
      BoundedCall([&] { c.stop(session); }).MustReturn(c.name);
      connect.MustReturn("the connect");
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "[dialAndAuth] canceled");
    EXPECT_TRUE(session.Closed());
    EXPECT_EQ(rig.DeviceCount(), 0u);
    EXPECT_EQ(rig.closerCalls.load(), 1);
    EXPECT_TRUE(WaitUntil([&] { return session.Ended(); }));
    EXPECT_EQ(manager.told.load(), 0);
    for (auto& conn : conns) EXPECT_EQ(conn->closeCount, 1);
  }
}

// The user's cancel that comes once the links are up (the device is being
// opened) leaves the session alone: the connect's caller decides about it.
// Both links still carry packets both ways.
TEST(SessionStop, CancelPastTheDialsLeavesTheSessionUp) {
  const uint8_t body[] = {1};
  TunnelRig rig;
  RecordingManager manager;
  manager.req = rig.Request();
  oneConnectionClient* cancelled = nullptr;
  manager.req.EstablishTun = [&, establish = manager.req.EstablishTun](int mtu) {
    cancelled->CancelConnect();
    return establish(mtu);
  };
  SessionOptions o;
  o.clock = &rig.clock;
  oneConnectionClient session(manager, o);
  cancelled = &session;
  ASSERT_TRUE(session.connect(true));
  auto dev = rig.Device();
  auto links = session.ServerListForTest();
  ASSERT_EQ(links.size(), 2u);
  auto dns = Ip4Packet(17, {8, 8, 8, 8}, 53, body);
  auto abroad = Ip4Packet(17, {9, 9, 9, 9}, 443, body);
  dev->Inject(dns);
  dev->Inject(abroad);
  EXPECT_TRUE(TunnelRig::WaitData(*rig.in, dns));
  EXPECT_TRUE(TunnelRig::WaitData(*rig.out, abroad));
  auto back = Ip4Packet(17, {172, 21, 0, 1}, 5000, body);
  ASSERT_TRUE(rig.in->SendData(links[0]->clientId(), back));
  ASSERT_TRUE(rig.out->SendData(links[1]->clientId(), back));
  EXPECT_TRUE(dev->WaitWritten(2));
  EXPECT_FALSE(session.Closed());
  EXPECT_EQ(manager.told.load(), 0);
  session.disconnect();
  EXPECT_TRUE(dev->Closed());
  EXPECT_EQ(manager.told.load(), 0);
}

TEST(SessionRelay, TcpToChinaGoesToTheRelayWhenThereIsOne) {
  auto relay = std::make_shared<FakeRelay>();
  TunnelRig rig;
  SessionOptions o;
  o.clock = &rig.clock;
  o.countryOf = [](std::span<const uint8_t, 4> ip) -> std::string {
    return std::equal(ip.begin(), ip.end(), kChinaAddr.begin()) ? "CN" : "";
  };
  o.runRelay = [&](zulNet::Dialer d) -> std::shared_ptr<kwVpnPacket::TunEventOnTunProcessor> {
    EXPECT_TRUE(d);
    return relay;
  };
  rig.vpn = std::make_unique<client>(o);
  auto req = rig.Request();
  req.IsAndroidChinaNotToVPN = true;
  rig.vpn->connect(req);
  ASSERT_EQ(rig.vpn->getCurrentStatus().String(), "Connected");
  auto dev = rig.Device();
  auto tcp = Ip4Packet(6, kChinaAddr, 80);
  auto icmp = Ip4Packet(1, kChinaAddr, 0);
  dev->Inject(tcp);
  dev->Inject(icmp);
  ASSERT_TRUE(TunnelRig::WaitData(*rig.in, icmp));
  ASSERT_TRUE(dev->WaitWritten(1));
  {
    std::lock_guard lock(relay->mu);
    EXPECT_EQ(relay->got, (std::vector<std::vector<uint8_t>>{tcp}));
  }
  auto answer = tcp;
  answer[19] ^= 1;
  EXPECT_EQ(dev->Written().at(0), answer) << "the relay's segment reaches the device";
  auto atServers = TunnelRig::DataAt(*rig.in);
  EXPECT_EQ(std::count(atServers.begin(), atServers.end(), tcp), 0);
  rig.vpn->disConnect();
  EXPECT_EQ(relay->closed.load(), 1);
}

}  // namespace
}  // namespace kwVpnClient
