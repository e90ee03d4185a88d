// The protocol core driven by hand: datagrams in, the sealed datagrams it
// sends opened again, time on a clock the test moves.
#include "devserver/devVpnCore/vpnCore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "Velmar/kwVpn/kwVpnPacket/packetUdp.h"
#include "Velmar/kwVpn/kwVpnTesting/testClock.h"
#include "devserver/devVpnTesting/rawClient.h"

namespace devVpnCore {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using devVpnTesting::Reply;
using kwVpnCommon::VpnPacket;
using kwVpnPacket::Ip4String;

// An address outside the pool that plays the remote host: clients' packets are sent to it and
// device packets come from it.
const Ip4 kWeb{93, 184, 216, 34};

// Every test peer sits on the loopback address, so links differ only by port, which Peer's
// equality compares along with the IP.
Peer peer(uint16_t port) {
  return Peer{zulNet::IP::V4(127, 0, 0, 1), port};
}

// Builds a serialized IPv4 UDP packet from port 4000 to port 53 with a body of bodyLen bytes of
// 0x5a; with 28 header bytes, a body of 972 makes 1000 bytes and 472 makes 500, which the traffic
// test's sums rely on.
Bytes udpFrom(Ip4 src, Ip4 dst, size_t bodyLen = 100) {
  Bytes body(bodyLen, 0x5a);
  auto p = kwVpnPacket::NewUdpIpPacket({src, 4000, dst, 53}, body);
  auto b = p.SerializeToBuf();
  return Bytes(b.begin(), b.end());
}

// One core, the datagrams it sent (opened), what it delivered and counted.
struct Rig {
  // Handed to the core as Options::Clock, so idle expiry, ended-id memory and traffic batches move
  // only when Pass advances it.
  kwVpnTesting::TestClock clock;
  // Guards sent, delivered and counted, which the send, Deliver and CountTraffic callbacks fill
  // from the core's side.
  std::mutex mu;
  // Each datagram the core sent, opened again and paired with its destination; Last and SentTo
  // search it.
  std::vector<std::pair<Peer, Reply>> sent;
  std::vector<Bytes> delivered;
  // Bytes per account that CountTraffic accepted; a failing verdict adds nothing here.
  std::map<std::string, int64_t> counted;
  std::function<zulErr::Result<std::optional<std::string>>(const std::string&, int64_t)> verdict;
  std::map<std::string, std::string> refuse;  // user id -> text
  std::map<std::string, int64_t> limits;      // user id -> connection limit
  // Source of predictable client ids: the first session of a rig gets 0x100 and each later one the
  // next value.
  uint64_t nextId = 0x100;
  std::unique_ptr<Core> core;

  // The default PoolConfig is passed so sessions get pool addresses and packets are rewritten in
  // both directions.
  explicit Rig(std::optional<PoolConfig> pool = PoolConfig{}) {
    Options o;
    o.Clock = &clock;
    o.Pool = pool;
    o.NewClientId = [this] {
      ClientId id{};
      uint64_t v = nextId++;
      // Copies the counter in host byte order into the first eight bytes of the zeroed id; the
      // remaining bytes stay zero.
      std::memcpy(id.data(), &v, sizeof v);
      return id;
    };
    // A refusal text set for the user wins first; otherwise the secret must be "sk-" plus the user
    // id. The account is "acct-" plus the user id, and a limit applies only if limits names the
    // user when the auth arrives.
    o.Authorize = [this](const std::string& id, const std::string& sk) -> zulErr::Result<Grant> {
      if (auto it = refuse.find(id); it != refuse.end()) return zulErr::Fail(it->second);
      if (sk != "sk-" + id) return zulErr::Fail("wrong secret");
      Grant g{"acct-" + id, std::nullopt};
      if (auto it = limits.find(id); it != limits.end()) g.ConnectionLimit = it->second;
      return g;
    };
    o.CountTraffic = [this](const std::string& account,
                            int64_t bytes) -> zulErr::Result<std::optional<std::string>> {
      std::lock_guard lock(mu);
      if (verdict) {
        auto v = verdict(account, bytes);
        // An error verdict is returned before anything is added, so counted shows only batches the
        // owner accepted, and the core must offer those bytes again.
        if (!v) return v;
        counted[account] += bytes;
        return v;
      }
      counted[account] += bytes;
      return std::nullopt;
    };
    // Records every IP packet the core passes on, already rewritten to the session's pool address,
    // and always succeeds, so DeliverErrors stays zero here.
    o.Deliver = [this](const ClientId&, std::span<const uint8_t> ip) -> zulErr::Status {
      std::lock_guard lock(mu);
      delivered.emplace_back(ip.begin(), ip.end());
      return {};
    };
    // The core keeps the default key because Options::Key is unset, so the test opens each
    // datagram with it. A datagram that does not open fails the test, and every send reports
    // success.
    core = Core::Make(std::move(o), [this](const Peer& to, std::span<const uint8_t> d) {
             Bytes copy(d.begin(), d.end());
             auto r = devVpnTesting::OpenReply(copy, kwVpnCommon::GetDefaultKey());
             EXPECT_TRUE(r) << "the core sent a datagram that does not open";
             std::lock_guard lock(mu);
             if (r) sent.emplace_back(to, *r);
             return true;
           }).value();
  }

  // Seals the packet as a client would; HandleDatagram opens it in place, so each call works on a
  // fresh buffer d.
  void Feed(const VpnPacket& p, const Peer& from) {
    Bytes d = devVpnTesting::SealPacket(p, kwVpnCommon::GetDefaultKey());
    core->HandleDatagram(d, from);
  }
  // Authenticates user `user` from `from` with the auth packet id `authId`.
  Reply Auth(const std::string& user, const Peer& from, ClientId authId = {9, 9, 9}) {
    VpnPacket p;
    p.ClientId = authId;
    p.Cmd = kwVpnCommon::CmdAuth;
    p.Version = 1;
    p.Id = user;
    p.Sk = "sk-" + user;
    // Reads the answer right away, so it expects the core to send its reply before HandleDatagram
    // returns.
    Feed(p, from);
    return Last(from);
  }
  void Data(const ClientId& id, const Bytes& ip, const Peer& from, uint32_t seq = 1) {
    VpnPacket p;
    p.ClientId = id;
    p.Cmd = kwVpnCommon::CmdData;
    p.SendSequenceId = seq;
    p.Data = ip;
    Feed(p, from);
  }
  // A packet carrying only an id, a command and a sequence id; keep-alives are echoed with that
  // sequence id.
  void Simple(const ClientId& id, uint8_t cmd, const Peer& from, uint32_t seq = 0) {
    VpnPacket p;
    p.ClientId = id;
    p.Cmd = cmd;
    p.SendSequenceId = seq;
    Feed(p, from);
  }
  // A packet from the device, in a frame with room around it.
  void FromDevice(const Bytes& ip) {
    // Matches HandleDevicePacket's layout: the IP packet starts at kFrontRoom, with kBackRoom
    // bytes behind it for the core to build the datagram in place.
    Bytes frame(kFrontRoom + ip.size() + kBackRoom);
    std::copy(ip.begin(), ip.end(), frame.begin() + kFrontRoom);
    core->HandleDevicePacket(frame);
  }
  // Searches from the newest datagram back; when nothing went to that peer it answers a default
  // Reply, so the checks fail instead of crashing.
  Reply Last(const Peer& to) {
    std::lock_guard lock(mu);
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->first == to) return it->second;
    }
    return {};
  }
  size_t SentTo(const Peer& to) {
    std::lock_guard lock(mu);
    return std::count_if(sent.begin(), sent.end(), [&](auto& s) { return s.first == to; });
  }
  // Moves the clock, then ticks once; with the default two-second CountInterval, a single Pass(1s)
  // hands nothing over.
  void Pass(std::chrono::seconds d) {
    clock.Advance(d);
    core->Tick();
  }
};

// The answer carries the auth packet's id, and the new session's id travels separately in
// NewClientId.
TEST(VpnCore, AuthenticationGrantsOneSessionPerClient) {
  Rig rig;
  const Peer a = peer(1000);
  Reply r = rig.Auth("u1", a);
  ASSERT_EQ(r.Cmd, kwVpnCommon::CmdNewClientId);
  EXPECT_EQ(r.Id, (ClientId{9, 9, 9}));  // the answer carries the request's id
  const ClientId id = r.NewClientId;
  EXPECT_EQ(rig.core->Clients(), std::vector<ClientId>{id});

  // The client repeats its authentication until it hears back: the same session.
  EXPECT_EQ(rig.Auth("u1", a).NewClientId, id);
  // Still one session, so the repeated auth from the same peer with the same request id made
  // nothing new.
  EXPECT_EQ(rig.core->GetStats().Sessions, 1u);
  // Another link of the same user is a session of its own.
  EXPECT_NE(rig.Auth("u1", peer(1001), {7}).NewClientId, id);

  // The third case expects a 300-character refusal to reach the client cut to its first 255
  // characters.
  struct {
    const char* name;
    std::string user, sk, want;
  } refused[] = {
      {"wrong secret", "u2", "nope", "wrong secret"},
      {"the service's refusal", "gone", "sk-gone", "邮箱与密码不匹配，请重新输入"},
      {"a text longer than a short string is cut", "long", "sk-long", std::string(255, 'x')},
  };
  // Set after the table but before any auth; Authorize reads refuse on each call.
  rig.refuse["gone"] = "邮箱与密码不匹配，请重新输入";
  rig.refuse["long"] = std::string(300, 'x');
  const ClientId request{1};
  for (auto& c : refused) {
    VpnPacket p;
    p.ClientId = request;
    p.Cmd = kwVpnCommon::CmdAuth;
    p.Version = 1;
    p.Id = c.user;
    p.Sk = c.sk;
    rig.Feed(p, peer(2000));
    Reply e = rig.Last(peer(2000));
    EXPECT_EQ(e.Cmd, kwVpnCommon::CmdError) << c.name;
    EXPECT_EQ(e.ErrorMessage, c.want) << c.name;
  }
  // Three refusals, and two sessions: the two links of u1.
  EXPECT_EQ(rig.core->GetStats().Refused, 3u);
  EXPECT_EQ(rig.core->GetStats().Sessions, 2u);
}

TEST(VpnCore, KeepAliveEchoCloseAndUnknownIds) {
  Rig rig;
  const Peer a = peer(1000);
  const ClientId id = rig.Auth("u1", a).NewClientId;

  // The echo carries the keep-alive's own sequence id, 41, and the session's id.
  rig.Simple(id, kwVpnCommon::CmdKeepAlive, a, 41);
  Reply echo = rig.Last(a);
  EXPECT_EQ(echo.Cmd, kwVpnCommon::CmdKeepAlive);
  EXPECT_EQ(echo.Seq, 41u);
  EXPECT_EQ(echo.Id, id);

  // With echoing off, the keep-alive is still taken, but nothing is sent: the count for a stays
  // the same.
  rig.core->SetEchoKeepAlive(false);
  const size_t before = rig.SentTo(a);
  rig.Simple(id, kwVpnCommon::CmdKeepAlive, a, 42);
  EXPECT_EQ(rig.SentTo(a), before);
  rig.core->SetEchoKeepAlive(true);

  // Closed: its next packets are of an unknown id, which the client re-authenticates on.
  rig.Simple(id, kwVpnCommon::CmdClose, a);
  EXPECT_TRUE(rig.core->Clients().empty());
  // After Close, both a keep-alive and a data packet of that id get "Client Id Not Found" carrying
  // the id. Close leaves no remembered reason, unlike a session the server ends.
  for (uint8_t cmd : {kwVpnCommon::CmdKeepAlive, kwVpnCommon::CmdData}) {
    if (cmd == kwVpnCommon::CmdData) {
      rig.Data(id, udpFrom(kwVpnCommon::ClientIp, kWeb), a);
    } else {
      rig.Simple(id, cmd, a, 43);
    }
    Reply e = rig.Last(a);
    EXPECT_EQ(e.Cmd, kwVpnCommon::CmdError);
    EXPECT_EQ(e.ErrorMessage, "Client Id Not Found");
    EXPECT_EQ(e.Id, id);
  }
  // The re-authentication on that id makes a new session.
  const ClientId again = rig.Auth("u1", a, id).NewClientId;
  // The old id used as the request id of a new auth yields a fresh session id, which then echoes
  // keep-alives.
  EXPECT_NE(again, id);
  rig.Simple(again, kwVpnCommon::CmdKeepAlive, a, 44);
  EXPECT_EQ(rig.Last(a).Cmd, kwVpnCommon::CmdKeepAlive);
}

// With a limit of 2 for u1, a third u1 session ends u1's oldest, never u2's, and Clients keeps
// auth order with the newcomer last.
TEST(VpnCore, ConnectionLimitEndsTheOldestSession) {
  Rig rig;
  rig.limits["u1"] = 2;
  const Peer a = peer(1000), b = peer(1001), c = peer(1002);
  const ClientId first = rig.Auth("u1", a, {1}).NewClientId;
  const ClientId second = rig.Auth("u1", b, {2}).NewClientId;
  const ClientId other = rig.Auth("u2", peer(3000), {4}).NewClientId;
  EXPECT_EQ(rig.core->Clients().size(), 3u);

  const ClientId third = rig.Auth("u1", c, {3}).NewClientId;
  // The oldest of the account hears at once why it was ended...
  Reply told = rig.Last(a);
  EXPECT_EQ(told.Cmd, kwVpnCommon::CmdError);
  EXPECT_EQ(told.ErrorMessage, "SessionIdNotExist");
  EXPECT_EQ(told.Id, first);
  EXPECT_EQ(rig.core->Clients(), (std::vector<ClientId>{second, other, third}));
  // ...and again on its next packet (the first notice may be lost), instead of
  // being asked to authenticate again and ending the next one in turn.
  rig.Data(first, udpFrom(kwVpnCommon::ClientIp, kWeb), a);
  // The ended id's data gets the remembered reason again, rather than "Client Id Not Found".
  EXPECT_EQ(rig.Last(a).ErrorMessage, "SessionIdNotExist");
  EXPECT_EQ(rig.core->GetStats().Evicted, 1u);

  // A limit below 1 counts as 1.
  rig.limits["u2"] = 0;
  // The limit for u2 is read only at this auth: 0 counts as 1, so `other` ends and `replaced`
  // joins at the end.
  const ClientId replaced = rig.Auth("u2", peer(3001), {5}).NewClientId;
  EXPECT_EQ(rig.core->Clients(), (std::vector<ClientId>{second, third, replaced}));
}

// The two sessions got pool addresses .3 and .4 in auth order; each client sends from ClientIp,
// and the core puts the session's address in as source and keeps the checksum valid.
TEST(VpnCore, DataIsRewrittenToTheSessionAddressAndBack) {
  Rig rig;
  const Peer a = peer(1000), b = peer(1001);
  const ClientId ida = rig.Auth("u1", a, {1}).NewClientId;
  const ClientId idb = rig.Auth("u2", b, {2}).NewClientId;

  rig.Data(ida, udpFrom(kwVpnCommon::ClientIp, kWeb), a);
  rig.Data(idb, udpFrom(kwVpnCommon::ClientIp, kWeb), b);
  ASSERT_EQ(rig.delivered.size(), 2u);
  std::vector<std::string> sources;
  for (auto& d : rig.delivered) {
    auto p = kwVpnPacket::NewIpPacketFromBuf(d).value();
    EXPECT_TRUE(p.CheckSumCorrect());
    EXPECT_EQ(Ip4String(p.GetDstIp()), "93.184.216.34");
    sources.push_back(Ip4String(p.GetSrcIp()));
  }
  EXPECT_EQ(sources, (std::vector<std::string>{"172.21.0.3", "172.21.0.4"}));

  // Answers come back to their own session, each session counting on its own.
  for (int i = 0; i < 2; ++i) {
    // Device packets to .4 reach b's session, with sequence ids 1, then 2. The destination goes
    // back to the client's address, which the test expects to be 172.21.0.1.
    rig.FromDevice(udpFrom(kWeb, Ip4{172, 21, 0, 4}));
    Reply r = rig.Last(b);
    ASSERT_EQ(r.Cmd, kwVpnCommon::CmdData);
    EXPECT_EQ(r.Id, idb);
    EXPECT_EQ(r.Seq, uint32_t(i + 1));
    auto p = kwVpnPacket::NewIpPacketFromBuf(r.Data).value();
    EXPECT_EQ(Ip4String(p.GetDstIp()), "172.21.0.1");
    EXPECT_TRUE(p.CheckSumCorrect());
  }
  // a's first answer gets sequence id 1, independent of b's count of 2.
  rig.FromDevice(udpFrom(kWeb, Ip4{172, 21, 0, 3}));
  EXPECT_EQ(rig.Last(a).Seq, 1u);
  EXPECT_EQ(rig.Last(a).Id, ida);

  // A client that moves (a new port behind its NAT) gets its answers there.
  const Peer moved = peer(1500);
  // Data from a new port (sequence id 2) moves the session's peer, so the next device packet for
  // .3 goes to `moved`.
  rig.Data(ida, udpFrom(kwVpnCommon::ClientIp, kWeb), moved, 2);
  rig.FromDevice(udpFrom(kWeb, Ip4{172, 21, 0, 3}));
  EXPECT_EQ(rig.Last(moved).Cmd, kwVpnCommon::CmdData);

  // Nobody holds .9: dropped and counted.
  rig.FromDevice(udpFrom(kWeb, Ip4{172, 21, 0, 9}));
  // An address outside the pool also counts as NoSession, making two.
  rig.FromDevice(udpFrom(kWeb, Ip4{10, 1, 1, 1}));
  EXPECT_EQ(rig.core->GetStats().NoSession, 2u);
}

TEST(VpnCore, BadDatagramsAreDroppedAndCounted) {
  Rig rig;
  const Peer a = peer(1000);
  const ClientId id = rig.Auth("u1", a).NewClientId;
  const auto key = kwVpnCommon::GetDefaultKey();
  // Encrypts with the right key but skips packet encoding, so these envelopes open and then fail
  // to decode.
  auto sealed = [&](const Bytes& plain) { return zulCrypto::EncryptV3(key, plain); };
  Bytes sessionB = udpFrom(kwVpnCommon::ClientIp, Ip4{172, 21, 0, 4});
  Bytes serverAddr = udpFrom(kwVpnCommon::ClientIp, kwVpnCommon::ServerIp);
  Bytes wrongSrc = udpFrom(Ip4{10, 0, 0, 5}, kWeb);
  // A first byte of 0x60 puts version 6 in the IP header's top nibble.
  Bytes v6(60, 0);
  v6[0] = 0x60;

  struct {
    const char* name;
    Bytes datagram;
    // A member pointer naming the Stats counter that each case must raise by exactly one.
    uint64_t Stats::*counter;
  } cases[] = {
      {"not an envelope", Bytes(7, 1), &Stats::BadEnvelope},
      {"another key's envelope", zulCrypto::EncryptV3(zulCrypto::Key{1}, Bytes(13, 0)),
       &Stats::BadEnvelope},
      {"too short to decode", sealed(Bytes(8, 0)), &Stats::BadPacket},
      {"unknown command", sealed(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}), &Stats::BadPacket},
      {"a server's command",
       [&] {
         // A NewClientId command from a client decodes but counts as UnexpectedCmd.
         VpnPacket p;
         p.ClientId = id;
         p.Cmd = kwVpnCommon::CmdNewClientId;
         p.NewClientId = id;
         return devVpnTesting::SealPacket(p, key);
       }(),
       &Stats::UnexpectedCmd},
  };
  for (auto& c : cases) {
    const uint64_t before = rig.core->GetStats().*c.counter;
    rig.core->HandleDatagram(c.datagram, a);
    EXPECT_EQ(rig.core->GetStats().*c.counter, before + 1) << c.name;
  }
  struct {
    const char* name;
    Bytes ip;
    uint64_t Stats::*counter;
  } data[] = {
      {"not IP", Bytes(30, 0xee), &Stats::BadIpPacket},
      {"IPv6", v6, &Stats::BadIpPacket},
      {"not from the client's address", wrongSrc, &Stats::BadIpPacket},
      {"to another session's address", sessionB, &Stats::Blocked},
      {"empty", Bytes(), &Stats::BadIpPacket},
  };
  // The sessionB case targets pool address .4, not this session's .3, and counts as Blocked even
  // though no session holds .4 in this rig.
  for (auto& c : data) {
    const uint64_t before = rig.core->GetStats().*c.counter;
    rig.Data(id, c.ip, a);
    EXPECT_EQ(rig.core->GetStats().*c.counter, before + 1) << c.name;
  }
  // None of the bad packets reached Deliver.
  EXPECT_TRUE(rig.delivered.empty());
  // The server's own address is reachable.
  rig.Data(id, serverAddr, a);
  // Only the packet to ServerIp gets through, even though it is a pool-range address too.
  EXPECT_EQ(rig.delivered.size(), 1u);
  // The session lives on.
  rig.Simple(id, kwVpnCommon::CmdKeepAlive, a, 5);
  EXPECT_EQ(rig.Last(a).Cmd, kwVpnCommon::CmdKeepAlive);
}

// Both sessions count under acct-u1: ten 1000-byte packets up plus 500 bytes down make 10500; the
// dropped non-IP packet adds nothing.
TEST(VpnCore, TrafficIsCountedInBatchesAndCanEndTheAccount) {
  Rig rig;
  const Peer a = peer(1000), b = peer(1001);
  const ClientId ida = rig.Auth("u1", a, {1}).NewClientId;
  const ClientId idb = rig.Auth("u1", b, {2}).NewClientId;
  const Bytes up = udpFrom(kwVpnCommon::ClientIp, kWeb, 972);  // 1000 bytes
  for (int i = 0; i < 10; ++i) rig.Data(ida, up, a, uint32_t(i + 1));
  rig.FromDevice(udpFrom(kWeb, Ip4{172, 21, 0, 4}, 472));  // 500 bytes to b
  rig.Data(ida, Bytes(30, 0xee), a);                       // dropped: not counted

  // At 1s the CountInterval has not passed; the second Pass reaches 2s and hands the batch over.
  rig.Pass(1s);
  EXPECT_TRUE(rig.counted.empty()) << "nothing before the interval";
  rig.Pass(1s);
  EXPECT_EQ(rig.counted, (std::map<std::string, int64_t>{{"acct-u1", 10500}}));

  // A failing count keeps the bytes for the next round.
  bool fail = true;
  rig.verdict = [&](const std::string&, int64_t) -> zulErr::Result<std::optional<std::string>> {
    if (fail) return zulErr::Fail("database is locked");
    return std::optional<std::string>();
  };
  rig.Data(ida, up, a, 20);
  rig.Pass(2s);
  // The failed round left counted at 10500; the next successful round adds the kept 1000 to reach
  // 11500.
  EXPECT_EQ(rig.counted["acct-u1"], 10500);
  fail = false;
  rig.Pass(2s);
  EXPECT_EQ(rig.counted["acct-u1"], 11500);

  // The allowance is gone: every session of the account ends with the text.
  rig.verdict = [](const std::string&, int64_t) -> zulErr::Result<std::optional<std::string>> {
    // A text for the account ends every session of it: both peers hear the text, and a later
    // keep-alive of an ended id gets it again from memory.
    return std::optional<std::string>("没有流量啦！");
  };
  rig.Data(idb, up, b, 1);
  rig.Pass(2s);
  EXPECT_TRUE(rig.core->Clients().empty());
  EXPECT_EQ(rig.Last(a).ErrorMessage, "没有流量啦！");
  EXPECT_EQ(rig.Last(b).ErrorMessage, "没有流量啦！");
  rig.Simple(ida, kwVpnCommon::CmdKeepAlive, a, 9);
  EXPECT_EQ(rig.Last(a).ErrorMessage, "没有流量啦！");
}

// Over four 60s steps (240s) only `talking` sends, so with the 180s IdleTimeout `quiet` and u1's
// second session expire. `ended` was evicted, not expired, so Expired is 2.
TEST(VpnCore, SilentSessionsExpireAndEndedIdsAreForgotten) {
  Rig rig;
  rig.limits["u1"] = 1;
  const Peer a = peer(1000), b = peer(1001), c = peer(1002);
  const ClientId quiet = rig.Auth("u2", a, {1}).NewClientId;
  const ClientId talking = rig.Auth("u3", b, {2}).NewClientId;
  const ClientId ended = rig.Auth("u1", c, {3}).NewClientId;
  rig.Auth("u1", peer(1003), {4});  // ends `ended`
  for (int i = 0; i < 4; ++i) {
    rig.Pass(60s);
    rig.Simple(talking, kwVpnCommon::CmdKeepAlive, b, uint32_t(i));
  }
  auto left = rig.core->Clients();
  EXPECT_EQ(std::count(left.begin(), left.end(), quiet), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), talking), 1);
  EXPECT_EQ(rig.core->GetStats().Expired, 2u);  // `quiet` and the other u1 session
  // An expired id is asked to authenticate again.
  rig.Simple(quiet, kwVpnCommon::CmdKeepAlive, a, 1);
  // An expired id has no remembered reason, so the client is asked to authenticate again.
  EXPECT_EQ(rig.Last(a).ErrorMessage, "Client Id Not Found");
  // The reason for an ended session is remembered for a while only.
  rig.Simple(ended, kwVpnCommon::CmdKeepAlive, c, 1);
  // About 240s after eviction the reason is still known; 601s more exceeds the 600s EndedMemory,
  // and that Pass's Tick forgets it.
  EXPECT_EQ(rig.Last(c).ErrorMessage, "SessionIdNotExist");
  rig.Pass(601s);
  rig.Simple(ended, kwVpnCommon::CmdKeepAlive, c, 2);
  EXPECT_EQ(rig.Last(c).ErrorMessage, "Client Id Not Found");
}

// A /29 pool that the test's comment puts at four session addresses.
TEST(VpnCore, AFullPoolRefusesAndFreedAddressesReturn) {
  Rig rig(PoolConfig{{172, 21, 0, 0}, 29, {172, 21, 0, 2}});  // four addresses
  std::vector<ClientId> ids;
  for (uint8_t i = 0; i < 4; ++i)
    ids.push_back(rig.Auth("u" + std::to_string(i), peer(1000 + i), {i}).NewClientId);
  // A fifth session is refused with the default ServerFullText.
  Reply full = rig.Auth("u9", peer(2000), {9});
  EXPECT_EQ(full.Cmd, kwVpnCommon::CmdError);
  EXPECT_EQ(full.ErrorMessage, "server full");
  // Closing ids[1] frees its address, so u9's retry with the same request id gets a session.
  rig.Simple(ids[1], kwVpnCommon::CmdClose, peer(1001));
  EXPECT_EQ(rig.Auth("u9", peer(2000), {9}).Cmd, kwVpnCommon::CmdNewClientId);
}

}  // namespace
}  // namespace devVpnCore
