// The excluding dialer: one /32 route through the physical gateway per server
// host while connections to it are open, and its failures.
#include "Velmar/kwVpn/kwVpnUnix/vpnTool.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "Velmar/kwVpn/kwVpnUnix/vpnSystemFake_test.h"
#include "zul/zulTask/barrier.h"

namespace kwVpnUnix {
namespace {

using testing::Machine;
using testing::raisedText;
using testing::Strings;

constexpr const char* kRoute = "1.2.3.4/32 via 192.168.1.1 if 2 metric 30";

size_t countCalls(zulNetTesting::RouteSystemFake& sys, std::string_view prefix) {
  size_t n = 0;
  for (const auto& c : sys.Calls()) n += c.starts_with(prefix);
  return n;
}

bool hasRow(zulNetTesting::RouteSystemFake& sys, std::string_view row) {
  for (const auto& r : sys.Table())
    if (r == row) return true;
  return false;
}

// The manager works over the Machine's fake routes and journal, and the dialer wraps the Machine's
// fake Dial, so dials land in m.dials and m.conns.
struct Dialing : ::testing::Test {
  Machine m;
  VpnSystem sys = m.System();
  std::shared_ptr<excludeRouteManager> manager =
      std::make_shared<excludeRouteManager>(m.sys, *m.journal);
  zulNet::Dialer dialer = NewExcludeRouteDialer(manager, m.sys, sys.Dial);
};

TEST_F(Dialing, ConnectionsToOneHostShareOneRouteAndTheLastCloseDeletesIt) {
  auto a = dialer("udp", "1.2.3.4:31004");
  auto b = dialer("udp", "1.2.3.4:31005");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(m.Dials(), (Strings{"udp 1.2.3.4:31004", "udp 1.2.3.4:31005"}));
  EXPECT_TRUE(hasRow(m.sys, kRoute));
  // Two ports of one host: one create, count 2, and one journal entry whose gateway is the
  // Machine's default gateway.
  EXPECT_EQ(countCalls(m.sys, "create 1.2.3.4/32"), 1u);
  EXPECT_EQ(manager->CountForTest("1.2.3.4"), 2);
  ASSERT_EQ(m.journal->Changes().size(), 1u);
  EXPECT_EQ(m.journal->Changes()[0].Net, "1.2.3.4/32");
  EXPECT_EQ(m.journal->Changes()[0].Gateway, "192.168.1.1");
  // RemoteAddr passes through to the inner fake connection.
  EXPECT_EQ((*a)->RemoteAddr(), "1.2.3.4:31004") << "the connection's own address";

  EXPECT_TRUE((*a)->Close());
  // After one close the count is 1, so the route stays.
  EXPECT_TRUE(hasRow(m.sys, kRoute)) << "the second connection still needs it";
  EXPECT_EQ(m.conns[0]->closes, 1);
  EXPECT_TRUE((*b)->Close());
  EXPECT_FALSE(hasRow(m.sys, kRoute));
  EXPECT_TRUE(hasRow(m.sys, "1.2.3.4/32 via 10.8.0.1 if 3 metric 25"))
      << "the user's own route to the host, listed first, stays";
  EXPECT_TRUE(m.journal->Changes().empty());

  // Closing again deletes nothing and fails nothing.
  m.sys.ClearCalls();
  // Second closes make no route calls, and the inner connections still show one close each.
  EXPECT_TRUE((*a)->Close());
  EXPECT_TRUE((*b)->Close());
  EXPECT_TRUE(m.sys.Calls().empty());
  EXPECT_EQ(m.conns[0]->closes, 1);
  EXPECT_EQ(m.conns[1]->closes, 1);
  EXPECT_EQ(manager->CountForTest("1.2.3.4"), 0);
}

TEST_F(Dialing, AFailedDialLeavesNoRouteAndNoCount) {
  m.failDials.insert("5.6.7.8:31004");
  auto c = dialer("udp", "5.6.7.8:31004");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "dial udp 5.6.7.8:31004: connect: network is unreachable");
  // The route was created for the dial, then deleted when the dial failed.
  EXPECT_EQ(countCalls(m.sys, "create 5.6.7.8/32"), 1u) << "the route was there for the dial";
  EXPECT_FALSE(hasRow(m.sys, "5.6.7.8/32 via 192.168.1.1 if 2 metric 30"));
  EXPECT_EQ(manager->CountForTest("5.6.7.8"), 0);
  EXPECT_TRUE(m.journal->Changes().empty());
  // The next dial to the host starts from nothing again.
  m.failDials.clear();
  // A later dial to the host starts from count 0 and balances again on close.
  auto d = dialer("udp", "5.6.7.8:31004");
  ASSERT_TRUE(d);
  EXPECT_EQ(manager->CountForTest("5.6.7.8"), 1);
  EXPECT_TRUE((*d)->Close());
  EXPECT_EQ(manager->CountForTest("5.6.7.8"), 0);
}

// Each case gets a fresh Machine, so one case's arrangement does not leak into the next. FailNext
// fails the next call of that kind.
TEST_F(Dialing, FailuresBeforeTheDialDialNothing) {
  struct Case {
    const char* name;
    std::function<void(Machine&)> arrange;
    const char* address;
    std::string want;
  } cases[] = {
      {"no default route",
       [](Machine& m) { (void)m.sys.DeleteEntry(m.sys.ReadForwardTable()->at(0)); },
       "1.2.3.4:31004",
       "can not ExcludeRouteOnAddr [mustGetDefaultRouteRule] can not found default route"},
      {"a default route without a gateway",
       [](Machine& m) {
         (void)m.sys.DeleteEntry(m.sys.ReadForwardTable()->at(0));
         m.sys.AddRoute("0.0.0.0/0", "0.0.0.0", 2);
       },
       "1.2.3.4:31004",
       "can not ExcludeRouteOnAddr can not get default gateway,(network unreadablie?)"},
      {"the route table cannot be read", [](Machine& m) { m.sys.FailNext("read", "read failed"); },
       "1.2.3.4:31004", "can not ExcludeRouteOnAddr read failed"},
      {"no port", [](Machine&) {}, "1.2.3.4",
       "can not ExcludeRouteOnAddr address 1.2.3.4: missing port in address"},
      {"the route is refused", [](Machine& m) { m.sys.FailNext("create", "create failed"); },
       "1.2.3.4:31004", "can not ExcludeRouteOnAddr create failed"},
      // The server addresses come from the lookup service's answer.
      {"a host name", [](Machine&) {}, "server.example:31004",
       "can not ExcludeRouteOnAddr address server.example:31004: the host is not an IPv4 address"},
      {"a host with a line of its own", [](Machine&) {},
       "1.2.3.4\ndeviceRoutes 2 192.168.1.1 eth0:31004",
       "can not ExcludeRouteOnAddr address 1.2.3.4\ndeviceRoutes 2 192.168.1.1 eth0:31004: the "
       "host is not an IPv4 address"},
      {"an IPv6 host", [](Machine&) {}, "[::1]:31004",
       "can not ExcludeRouteOnAddr address [::1]:31004: the host is not an IPv4 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    auto manager = std::make_shared<excludeRouteManager>(m.sys, *m.journal);
    auto dialer = NewExcludeRouteDialer(manager, m.sys, m.System().Dial);
    c.arrange(m);
    auto conn = dialer("udp", c.address);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), c.want);
    EXPECT_TRUE(m.Dials().empty()) << "nothing is dialled";
    EXPECT_EQ(manager->CountForTest("1.2.3.4"), 0);
    EXPECT_TRUE(m.journal->Changes().empty()) << "no change is left recorded";
  }
}

// A file in place of the journal directory makes MustRecord raise. Because the journal is written
// before the route, no create call happens and nothing is dialled.
TEST_F(Dialing, AJournalThatCannotBeWrittenStopsTheRouteAndTheDial) {
  // A file where the journal's directory should be.
  std::string blocked = m.dir.Str("blocked");
  { std::ofstream(blocked) << "x"; }
  SystemChangeJournal journal(blocked);
  auto mgr = std::make_shared<excludeRouteManager>(m.sys, journal);
  auto d = NewExcludeRouteDialer(mgr, m.sys, sys.Dial);
  auto conn = d("udp", "9.9.9.9:31004");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(
      conn.error().Message().starts_with("can not ExcludeRouteOnAddr [SystemChangeJournal] "))
      << conn.error().Message();
  EXPECT_EQ(countCalls(m.sys, "create"), 0u);
  EXPECT_TRUE(m.Dials().empty());
}

TEST_F(Dialing, CountsThatDoNotAddUpRaiseTheirTexts) {
  // A release with no count raises.
  EXPECT_EQ(raisedText([&] { manager->mustUnexcludeRouteOnAddr("1.2.3.4:31004"); }),
            "[unexcludeRouteOnAddr] referenceCount==0");
  manager->mustExcludeRouteOnAddr("1.2.3.4:31004", "192.168.1.1");
  // A release with another port of the same host balances the add on 31004, so the next release
  // raises again.
  manager->mustUnexcludeRouteOnAddr("1.2.3.4:31005");  // any port of the host
  EXPECT_EQ(raisedText([&] { manager->mustUnexcludeRouteOnAddr("1.2.3.4:31004"); }),
            "[unexcludeRouteOnAddr] referenceCount==0");
}

// Many threads dial and close the same host in rounds: each round adds the
// route once and deletes it once. Written for ThreadSanitizer.
TEST_F(Dialing, ConcurrentDialsAndClosesOfOneHostAddAndDeleteTheRouteOnce) {
  constexpr int kThreads = 8, kRounds = 20;
  // kThreads+1 participants: the main thread joins each of the four phases per round to check the
  // state.
  zulTask::Barrier sync(kThreads + 1);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        auto c = dialer("udp", "1.2.3.4:" + std::to_string(31000 + t));
        sync.ArriveAndWait();  // all open
        sync.ArriveAndWait();  // checked
        // Each thread's first Close must succeed. The second close is ignored and must not release
        // a second time.
        if (!c || !(*c)->Close()) ++failures;
        (void)(c && (*c)->Close());  // a second close on the way
        sync.ArriveAndWait();        // all closed
        sync.ArriveAndWait();        // checked
      }
    });
  }
  for (int r = 0; r < kRounds; ++r) {
    sync.ArriveAndWait();
    EXPECT_EQ(manager->CountForTest("1.2.3.4"), kThreads);
    // Calls accumulate across rounds, so after round r there are r+1 creates, and below r+1
    // deletes.
    EXPECT_EQ(countCalls(m.sys, "create 1.2.3.4/32"), size_t(r + 1));
    EXPECT_TRUE(hasRow(m.sys, kRoute));
    sync.ArriveAndWait();
    sync.ArriveAndWait();
    EXPECT_EQ(manager->CountForTest("1.2.3.4"), 0);
    EXPECT_EQ(countCalls(m.sys, "delete 1.2.3.4/32"), size_t(r + 1));
    EXPECT_FALSE(hasRow(m.sys, kRoute));
    sync.ArriveAndWait();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Every round ended with its route deleted, so no journal entry is left.
  EXPECT_TRUE(m.journal->Changes().empty());
}

}  // namespace
}  // namespace kwVpnUnix
