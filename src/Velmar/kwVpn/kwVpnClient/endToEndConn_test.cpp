/*
 * Tests of endToEndConn run on a TestClock with scripted connections, so simulated seconds of
 * waiting pass at once: the try schedules, dialAndAuth's outcomes and timing, Close, the client id
 * and counter put into packets, and the log line. runDial runs dialAndAuth on its own thread and
 * steps the clock until it returns. ScriptConn records each write with its time, the deadlines set
 * and the closes; its callback gives the reply to each write, and a null callback never replies,
 * so reads time out.
 */
#include "Velmar/kwVpn/kwVpnClient/endToEndConn.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Velmar/kwVpn/kwVpnClient/tunnelTestSupport.h"
#include "Velmar/kwVpn/kwVpnCommon/config.h"

namespace kwVpnClient {
namespace {

using namespace std::chrono_literals;
using kwVpnCommon::VpnPacket;
using testing::ScriptConn;
using testing::TestClock;

// Dereferences the encode result, so the packet must be one that encodes.
std::vector<uint8_t> encode(VpnPacket p) {
  return *kwVpnCommon::WriteVpnPacketToBytes(p);
}

// A server answer as the dialer's connection returns it: command cmd, with an optional new client
// id and error text, under an all-zero client id.
std::vector<uint8_t> reply(uint8_t cmd, std::span<const uint8_t> newId = {},
                           std::string text = {}) {
  static const uint8_t zero[8] = {};
  VpnPacket p;
  p.ClientId = zero;
  p.Cmd = cmd;
  p.NewClientId = newId;
  p.ErrorMessage = std::move(text);
  return encode(p);
}

// Runs dialAndAuth on a task while the clock jumps from sleeper to sleeper
// (the link's own sleep or read, and its repeat checker's clean-up task).
zulErr::Status runDial(endToEndConn& link, TestClock& clock, const zulNet::Dialer& d, bool first) {
  std::promise<zulErr::Status> result;
  auto fut = result.get_future();
  // The jthread joins when runDial returns, after the future has its value, so the references the
  // lambda captures stay valid.
  std::jthread t([&] { result.set_value(link.dialAndAuth(d, "u1", "sk", first)); });
  // A real-time limit turns a dial that never returns into a panic instead of a hung test run.
  auto end = std::chrono::steady_clock::now() + 30s;
  while (fut.wait_for(0ms) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > end) zulErr::Panic("dialAndAuth did not return");
    clock.Step(2, 50ms);
  }
  return fut.get();
}

TEST(EndToEndConn, TrySchedules) {
  // The same values as tryTimeList; index 8 is one past its end, so no try is left.
  const int want[] = {300, 300, 300, 600, 600, 600, 1000, 1000};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(firstConnDuration(i), std::chrono::milliseconds(want[i]));
  EXPECT_EQ(firstConnDuration(8), std::nullopt);
  struct {
    int i;
    std::chrono::milliseconds d;
  } re[] = {{0, 1000ms}, {59, 1000ms}, {60, 3000ms}, {100000, 3000ms}};
  for (auto& c : re) EXPECT_EQ(reConnDuration(c.i), c.d) << c.i;
}

TEST(EndToEndConn, SilentServerFirstConnectionSendsEightTimesThenTimesOut) {
  TestClock clock;
  auto link = newServerInClient("127.0.0.1:31004", clock);
  std::shared_ptr<ScriptConn> conn;
  int dials = 0;
  zulNet::Dialer d = [&](std::string_view net,
                         std::string_view addr) -> zulErr::Result<zulNet::ConnPtr> {
    EXPECT_EQ(net, "udp");
    EXPECT_EQ(addr, "127.0.0.1:31004");
    ++dials;
    conn = std::make_shared<ScriptConn>(clock, nullptr);
    return conn;
  };
  auto start = clock.Now();
  // The auth packet is resent over the one dialed connection; each wait starts after the send, so
  // the write times are running sums of the schedule (0, 300, 600, 900, then +600 three times,
  // then +1000), and the last 1000 ms wait ends at 4700.
  auto r = runDial(*link, clock, d, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Contains("i/o timeout")) << r.error().Message();
  EXPECT_EQ(clock.Now() - start, 4700ms);
  EXPECT_EQ(dials, 1);
  ASSERT_EQ(conn->writes.size(), 8u);
  const int at[] = {0, 300, 600, 900, 1500, 2100, 2700, 3700};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(conn->writes[i].at - start, std::chrono::milliseconds(at[i])) << i;
    EXPECT_EQ(conn->writes[i].bytes, conn->writes[0].bytes) << "the same packet every try";
  }
  auto auth = kwVpnCommon::ReadVpnPacketFromBytes(conn->writes[0].bytes);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->Cmd, kwVpnCommon::CmdAuth);
  EXPECT_EQ(auth->Version, 1);
  EXPECT_EQ(auth->Id, "u1");
  EXPECT_EQ(auth->Sk, "sk");
  // Giving up closes the held connection exactly once.
  EXPECT_EQ(conn->closeCount, 1);
}

TEST(EndToEndConn, EveryDialFailsEightTimesWithTheLastError) {
  TestClock clock;
  auto link = newServerInClient("127.0.0.1:9", clock);
  std::vector<std::chrono::milliseconds> at;
  auto start = clock.Now();
  zulNet::Dialer d = [&](std::string_view, std::string_view) -> zulErr::Result<zulNet::ConnPtr> {
    at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start));
    // The numbered messages show which failure is returned: the eighth.
    return zulErr::Fail("dial udp: network is unreachable #" + std::to_string(at.size()));
  };
  auto r = runDial(*link, clock, d, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial udp: network is unreachable #8");
  // A failed dial still costs its try's full wait, so the dial times match the write times of the
  // silent-server case.
  EXPECT_EQ(at, (std::vector<std::chrono::milliseconds>{0ms, 300ms, 600ms, 900ms, 1500ms, 2100ms,
                                                        2700ms, 3700ms}));
  EXPECT_EQ(clock.Now() - start, 4700ms);
}

TEST(EndToEndConn, ReconnectionScheduleNeverGivesUp) {
  TestClock clock;
  auto link = newServerInClient("127.0.0.1:31005", clock);
  int dials = 0;
  const uint8_t fresh[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  zulNet::Dialer d = [&](std::string_view, std::string_view) -> zulErr::Result<zulNet::ConnPtr> {
    // 60 failures at 1 s plus 2 at 3 s give 66 s; the 63rd dial answers at once, adding no time.
    if (++dials <= 62) return zulErr::Fail("connection refused");
    return std::make_shared<ScriptConn>(
        clock, [&](std::span<const uint8_t>) { return reply(kwVpnCommon::CmdNewClientId, fresh); });
  };
  auto start = clock.Now();
  auto r = runDial(*link, clock, d, false);
  ASSERT_TRUE(r) << r.error().Message();
  // 60 failures cost 1 s each, the next two 3 s each.
  EXPECT_EQ(clock.Now() - start, 66s);
  EXPECT_EQ(dials, 63);
}

TEST(EndToEndConn, AuthReplies) {
  const uint8_t fresh[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct {
    const char* name;
    std::vector<uint8_t> answer;
    std::string err;  // empty: success
  } cases[] = {
      {"new client id", reply(kwVpnCommon::CmdNewClientId, fresh), ""},
      {"server error", reply(kwVpnCommon::CmdError, {}, "SessionIdNotExist"), "SessionIdNotExist"},
      {"keep-alive", reply(kwVpnCommon::CmdKeepAlive),
       "[serverInClient.dialAndAuth] auth response packet cmd[5] not expect"},
  };
  for (auto& c : cases) {
    TestClock clock;
    auto link = newServerInClient("127.0.0.1:31004", clock);
    auto before = link->clientId();
    auto conn =
        std::make_shared<ScriptConn>(clock, [&](std::span<const uint8_t>) { return c.answer; });
    zulNet::Dialer d = [&](std::string_view, std::string_view) -> zulErr::Result<zulNet::ConnPtr> {
      return conn;
    };
    auto r = runDial(*link, clock, d, true);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(link->clientIdString(), "0102030405060708") << c.name;
      ASSERT_FALSE(conn->deadlines.empty());
      // The deadline used for the auth reply is cleared after success.
      EXPECT_EQ(conn->deadlines.back(), zulNet::kNoDeadline) << "later reads wait freely";
      // The authentication packet took id 1.
      EXPECT_EQ(link->newPacket().pkt.SendSequenceId, 2u);
      EXPECT_EQ(link->getConn(), conn);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
      // A refused or wrong answer leaves the random id from newServerInClient unchanged.
      EXPECT_EQ(link->clientId(), before) << c.name << ": the random id stays";
    }
    // Any decodable answer, right or wrong, ends the tries: the auth packet is sent once.
    EXPECT_EQ(conn->writes.size(), 1u) << c.name;
  }
}

TEST(EndToEndConn, UndecodableReplyStartsAFreshConnection) {
  TestClock clock;
  auto link = newServerInClient("127.0.0.1:31004", clock);
  const uint8_t fresh[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  std::vector<std::shared_ptr<ScriptConn>> conns;
  zulNet::Dialer d = [&](std::string_view, std::string_view) -> zulErr::Result<zulNet::ConnPtr> {
    bool first = conns.empty();
    conns.push_back(std::make_shared<ScriptConn>(
        clock, [first, &fresh](std::span<const uint8_t>) -> std::optional<std::vector<uint8_t>> {
          // Too short to decode, so this try fails and the next one dials a fresh connection.
          if (first) return std::vector<uint8_t>{1, 2, 3};  // shorter than a header
          return reply(kwVpnCommon::CmdNewClientId, fresh);
        }));
    return conns.back();
  };
  auto start = clock.Now();
  ASSERT_TRUE(runDial(*link, clock, d, true));
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0]->closeCount, 1);
  // The undecodable reply arrives at once, yet the second connection's write comes only after the
  // first try's whole 300 ms.
  EXPECT_EQ(conns[1]->writes[0].at - start, 300ms) << "the try's time is slept first";
}

TEST(EndToEndConn, CloseOnceSendsOneClosePacket) {
  TestClock clock;
  auto link = newServerInClient("127.0.0.1:31004", clock);
  auto conn = std::make_shared<ScriptConn>(clock, nullptr);
  link->setConn(conn);
  EXPECT_TRUE(link->Close());
  EXPECT_TRUE(link->Close());
  EXPECT_TRUE(link->getIsClosed());
  ASSERT_EQ(conn->writes.size(), 1u);
  auto p = kwVpnCommon::ReadVpnPacketFromBytes(conn->writes[0].bytes);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Cmd, kwVpnCommon::CmdClose);
  // A close packet is the bare 9-byte record, no payload.
  EXPECT_EQ(conn->writes[0].bytes.size(), 9u);
  EXPECT_EQ(conn->closeCount, 1);
  EXPECT_TRUE(link->keepAliveChan().Closed());
  // After Close the checker reports no repeat even for the same id twice.
  EXPECT_FALSE(link->packetIdRepeatChecker().AddPacketIdAndIsRepeat(5));
  EXPECT_FALSE(link->packetIdRepeatChecker().AddPacketIdAndIsRepeat(5));

  // A link that never dialed only closes its queue and checker.
  auto idle = newServerInClient("127.0.0.1:31004", clock);
  EXPECT_TRUE(idle->Close());
  EXPECT_TRUE(idle->keepAliveChan().Closed());
}

TEST(EndToEndConn, PacketsCarryTheCurrentIdAndCounter) {
  TestClock clock;
  auto link = newServerInClient("127.0.0.1:31004", clock);
  auto other = newServerInClient("127.0.0.1:31004", clock);
  EXPECT_NE(link->clientId(), other->clientId()) << "ids are random";
  auto conn = std::make_shared<ScriptConn>(clock, nullptr);
  link->setConn(conn);
  const uint8_t ip[] = {0x45, 0, 0, 20};
  ASSERT_TRUE(link->writeData(ip));
  const uint8_t fresh[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  link->SetClientId(fresh);
  ASSERT_TRUE(link->writeData(ip));
  auto a = kwVpnCommon::ReadVpnPacketFromBytes(conn->writes[0].bytes);
  auto b = kwVpnCommon::ReadVpnPacketFromBytes(conn->writes[1].bytes);
  ASSERT_TRUE(a && b);
  // The counter starts at 1 on a fresh link and rises by one per packet.
  EXPECT_EQ(a->SendSequenceId, 1u);
  EXPECT_EQ(b->SendSequenceId, 2u);
  // SetClientId takes effect on the next packet built.
  EXPECT_TRUE(std::equal(b->ClientId.begin(), b->ClientId.end(), fresh));
  EXPECT_EQ(std::vector<uint8_t>(b->Data.begin(), b->Data.end()),
            std::vector<uint8_t>(std::begin(ip), std::end(ip)));
  // clientIdString is the 8 bytes as lowercase hex, two digits each.
  EXPECT_EQ(link->clientIdString(), "0001020304050607");
}

TEST(EndToEndConn, ClientIdIsReplacedWhole) {
  TestClock clock;
  auto link = newServerInClient("127.0.0.1:31004", clock);
  const uint8_t a[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  const uint8_t b[8] = {2, 2, 2, 2, 2, 2, 2, 2};
  link->SetClientId(a);
  std::atomic<bool> done{false};
  // The writer swaps between an all-ones and an all-twos id; a torn read would show a packet id
  // mixing 1 and 2 bytes.
  std::jthread writer([&] {
    for (int i = 0; i < 20000; ++i) link->SetClientId(i % 2 ? a : b);
    done = true;
  });
  int mixed = 0;
  while (!done) {
    // newPacket also advances the send counter on each pass; only the id is checked.
    auto id = link->newPacket().clientId;
    if (!std::all_of(id.begin(), id.end(), [&](uint8_t v) { return v == id[0]; })) ++mixed;
  }
  EXPECT_EQ(mixed, 0);
}

TEST(EndToEndConn, LogLineFormat) {
  testing::LogCapture logs;
  TestClock clock;
  auto link = newServerInClient("127.0.0.1:31004", clock);
  const uint8_t id[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  link->SetClientId(id);
  link->log("word", 3);
  auto rows = logs.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Cat, "vpnClient");
  // Two spaces after "client id:" because the format adds a separator after the label's own space;
  // LogCapture::Values shows the text quoted with its line end escaped.
  EXPECT_EQ(testing::LogCapture::Values(rows[0]), "\"client id:  0001020304050607 word 3\\n\"");
}

}  // namespace
}  // namespace kwVpnClient
