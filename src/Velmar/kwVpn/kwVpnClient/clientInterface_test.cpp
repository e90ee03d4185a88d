// The VPN client state machine: every row of its state table, the error texts
// shown to the user, and the overlaps of connects, disconnects and reconnects.
#include "Velmar/kwVpn/kwVpnClient/clientInterface.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Velmar/kwVpn/kwVpnClient/tunnelTestRig.h"

namespace kwVpnClient {
namespace {

using namespace std::chrono_literals;
using testing::BoundedCall;
using testing::Ip4Packet;
using testing::ScriptConn;
using testing::TunnelRig;
using testing::WaitUntil;

using Statuses = std::vector<std::string>;

// A gate that a test opens once.
struct Gate {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  void Open() { p.set_value(); }
  void Wait() const { f.wait(); }
  // Bounded, for waits on tunnel tasks: a test that failed before opening the
  // gate still ends.
  bool WaitBounded() const { return f.wait_for(testing::kWaitLimit) == std::future_status::ready; }
};

// The sessions' test hook: holds the session task that is the nth to end itself
// (counted over all sessions of a test) after its decision and before its
// close, until Release; and tells when a disconnect waits for a session.
class EndingHold {
 public:
  explicit EndingHold(int nth = 1) : nth_(nth) {}
  void operator()(SessionPoint p) {
    std::unique_lock lock(mu_);
    if (p == SessionPoint::DisconnectWaiting) {
      ++disconnectsWaiting_;
      cv_.notify_all();
      return;
    }
    if (++endings_ != nth_) return;
    cv_.notify_all();
    (void)cv_.wait_for(lock, testing::kWaitLimit, [&] { return released_; });
  }
  bool WaitEnding() {
    return waitFor([&] { return endings_ >= nth_; });
  }
  bool WaitDisconnectWaiting() {
    return waitFor([&] { return disconnectsWaiting_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::kWaitLimit, pred);
  }
  const int nth_;
  std::mutex mu_;
  std::condition_variable cv_;
  int endings_ = 0;
  int disconnectsWaiting_ = 0;
  bool released_ = false;
};

TEST(InnerOnError, MappingTableInOrder) {
  struct {
    std::string in, out;
  } cases[] = {
      {"dial udp: ENETUNREACH",
       "网络连接失败,您的设备没有打开wifi或3g或有线网络.\n Network is unreachable"},
      {"read udp: connection refused",
       "网络连接失败,请联系开发人员\n read udp: connection refused"},
      {"read udp: i/o timeout", "网络连接失败,连接超时 \nread udp: i/o timeout"},
      {"connection refused, i/o timeout",
       "网络连接失败,连接超时 \n网络连接失败,请联系开发人员\n connection refused, i/o timeout"},
      {"SessionIdNotExist", "超出账号连接限制,您已被断开连接. \n"},
      {"The system cannot find the file specified.", "EstablishTunError"},
      {"tun设备建立失败,请尝试重启手机\ncan not found tap guid", "EstablishTunError"},
      {"something else", "something else"},
  };
  for (auto& c : cases) EXPECT_EQ(InnerOnErrorText(c.in), c.out) << c.in;
}

TEST(StateMachine, ConnectFromDisConnectedAndConnectAgainWhileConnected) {
  TunnelRig rig;
  EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "DisConnected");
  rig.vpn->connect(rig.Request());
  EXPECT_EQ(rig.Statuses(), (Statuses{"Connecting", "Connected"}));
  EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "Connected");
  // Dropped: nothing reported, no new session.
  auto session = rig.vpn->CurrentSessionForTest();
  rig.vpn->connect(rig.Request());
  EXPECT_EQ(rig.Statuses().size(), 2u);
  EXPECT_EQ(rig.vpn->CurrentSessionForTest(), session);
  EXPECT_EQ(TunnelRig::CountCmd(*rig.in, kwVpnCommon::CmdAuth), 1u);
}

TEST(StateMachine, DisConnectWhileConnectedClosesTheSession) {
  TunnelRig rig;
  rig.vpn->disConnect();  // while DisConnected: nothing
  EXPECT_EQ(rig.Statuses().size(), 0u);
  EXPECT_EQ(rig.vpn->GetExpectStatus().String(), "DisConnected");
  rig.vpn->connect(rig.Request());
  auto dev = rig.Device();
  rig.vpn->disConnect();
  EXPECT_EQ(rig.Statuses(), (Statuses{"Connecting", "Connected", "DisConnecting", "DisConnected"}));
  EXPECT_TRUE(dev->Closed());
  EXPECT_EQ(rig.closerCalls.load(), 1);
  for (auto* s : {rig.in.get(), rig.out.get()}) {
    EXPECT_TRUE(s->WaitReceived([](auto& rs) {
      return std::any_of(rs.begin(), rs.end(),
                         [](auto& r) { return r.cmd == kwVpnCommon::CmdClose; });
    }));
  }
}

TEST(StateMachine, UsersConnectTimesOutAfterEightTries) {
  TunnelRig rig;
  auto req = rig.Request();
  std::atomic<int> dials{0};
  std::mutex mu;
  std::vector<std::shared_ptr<ScriptConn>> conns;
  req.Dialer = [&](std::string_view, std::string_view) -> zulErr::Result<zulNet::ConnPtr> {
    ++dials;
    auto c = std::make_shared<ScriptConn>(rig.clock, nullptr);  // nobody answers
    std::lock_guard lock(mu);
    conns.push_back(c);
    return c;
  };
  auto start = rig.clock.Now();
  std::promise<void> done;
  auto fut = done.get_future();
  std::jthread user([&] {
    rig.vpn->connect(req);
    done.set_value();
  });
  // Sleepers: each link's repeat checker and its read.
  ASSERT_TRUE(WaitUntil(
      [&] {
        rig.clock.Step(4, 20ms);
        return fut.wait_for(0ms) == std::future_status::ready;
      },
      30s));
  EXPECT_EQ(rig.clock.Now() - start, 4700ms);
  EXPECT_EQ(dials.load(), 2);
  for (auto& c : conns) EXPECT_EQ(c->Writes().size(), 8u);
  EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "DisConnected");
  EXPECT_EQ(rig.vpn->GetExpectStatus().String(), "DisConnected");
  EXPECT_EQ(rig.Statuses(), (Statuses{"Connecting", "DisConnected"}));
  const std::string prefix = "网络连接失败,连接超时 \n";
  EXPECT_EQ(rig.vpn->getLastError().rfind(prefix, 0), 0u) << rig.vpn->getLastError();
  ASSERT_EQ(rig.Errors().size(), 1u);
  EXPECT_EQ(rig.Errors()[0], rig.vpn->getLastError());
  EXPECT_EQ(rig.DeviceCount(), 0u) << "no device is opened";
}

TEST(StateMachine, ConnectStepFailuresReachTheUser) {
  struct {
    const char* name;
    std::function<void(VpnClientRequest&)> spoil;
    std::string shown;
  } cases[] = {
      {"another VPN",
       [](VpnClientRequest& r) {
         r.CanConnect = []() -> zulErr::Status { return zulErr::Fail("other vpn running"); };
       },
       "other vpn running"},
      {"no addresses",
       [](VpnClientRequest& r) {
         r.GetInOutChinaServerAddr = []() -> zulErr::Result<std::pair<std::string, std::string>> {
           return zulErr::Fail("lookup failed");
         };
       },
       "[RunClientFromTun] getServerAddr fail lookup failed"},
      {"missing adapter",
       [](VpnClientRequest& r) {
         r.EstablishTun = [](int) -> zulErr::Result<zulNet::PacketDevicePtr> {
           return zulErr::Fail("can not found tap guid");
         };
       },
       "EstablishTunError"},
      {"device set-up reports success without a device",
       [](VpnClientRequest& r) {
         r.EstablishTun = [](int) -> zulErr::Result<zulNet::PacketDevicePtr> {
           return zulNet::PacketDevicePtr{};
         };
       },
       "tun设备建立失败,联系开发人员\ntunConn==null"},
      {"server refuses", [](VpnClientRequest& r) { r.Id = "over-limit"; },
       "超出账号连接限制,您已被断开连接. \n"},
  };
  for (auto& c : cases) {
    TunnelRig rig;
    devVpnTesting::ServerOptions so;
    so.authorize = [](const std::string& id, const std::string&) -> std::optional<std::string> {
      if (id == "over-limit") return "SessionIdNotExist";
      return std::nullopt;
    };
    rig.out = devVpnTesting::UdpVpnServer::Start(so).value();
    rig.outAddr = rig.out->Addr();
    auto req = rig.Request();
    c.spoil(req);
    rig.vpn->connect(req);
    EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "DisConnected") << c.name;
    EXPECT_EQ(rig.vpn->getLastError(), c.shown) << c.name;
    EXPECT_EQ(rig.Errors(), (Statuses{c.shown})) << c.name;
    EXPECT_EQ(rig.Statuses(), (Statuses{"Connecting", "DisConnected"})) << c.name;
  }
}

TEST(StateMachine, DisConnectDuringConnectingIsDropped) {
  TunnelRig rig;
  auto req = rig.Request();
  Gate gate;
  auto real = req.Dialer;
  req.Dialer = [&, real](std::string_view n, std::string_view a) {
    gate.Wait();
    return real(n, a);
  };
  std::jthread user([&] { rig.vpn->connect(req); });
  ASSERT_TRUE(WaitUntil([&] { return rig.Statuses().size() == 1; }));
  EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "Connecting");
  rig.vpn->disConnect();  // returns at once while the dial waits
  EXPECT_EQ(rig.vpn->GetExpectStatus().String(), "DisConnected");
  gate.Open();
  user.join();
  EXPECT_EQ(rig.Statuses(), (Statuses{"Connecting", "Connected"}));
  EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "Connected");
}

TEST(StateMachine, ConnectDuringDisConnectingConnectsAgainAfterwards) {
  TunnelRig rig;
  auto req = rig.Request();
  Gate gate;
  std::atomic<int> closes{0};
  req.Closer = [&]() -> zulErr::Status {
    if (++closes == 1) gate.Wait();  // the first disconnect takes its time
    return {};
  };
  rig.vpn->connect(req);
  ASSERT_EQ(rig.vpn->getCurrentStatus().String(), "Connected");
  std::jthread user([&] { rig.vpn->disConnect(); });
  ASSERT_TRUE(WaitUntil([&] { return rig.Statuses().size() == 3; }));
  EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "DisConnecting");
  rig.vpn->connect(req);  // dropped now, returns at once
  EXPECT_EQ(rig.Statuses().size(), 3u);
  gate.Open();
  user.join();  // the running disconnect serves the connect before it returns
  EXPECT_EQ(rig.Statuses(), (Statuses{"Connecting", "Connected", "DisConnecting", "DisConnected",
                                      "Connecting", "Connected"}));
  EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "Connected");
  EXPECT_EQ(rig.DeviceCount(), 2u);
}

// Makes the running session reconnect: the in-China server goes away and a
// DNS packet draws the refusal. Returns the server's port.
std::string breakInChinaServer(TunnelRig& rig) {
  const std::string port = std::to_string(rig.in->Port());
  rig.in.reset();
  const uint8_t body[] = {1};
  rig.Device()->Inject(Ip4Packet(17, {8, 8, 8, 8}, 53, body));
  return port;
}

TEST(StateMachine, FailedAutomaticReconnectLeavesNoErrorText) {
  SKIP_UNLESS_REFUSALS_REPORTED();
  TunnelRig rig;
  auto req = rig.Request();
  std::atomic<int> checks{0};
  req.CanConnect = [&]() -> zulErr::Status {
    if (++checks == 1) return {};
    return zulErr::Fail("other vpn running");
  };
  rig.vpn->connect(req);
  ASSERT_EQ(rig.vpn->getCurrentStatus().String(), "Connected");
  breakInChinaServer(rig);
  ASSERT_TRUE(WaitUntil([&] { return rig.Statuses().size() == 4; }));
  EXPECT_EQ(rig.Statuses(), (Statuses{"Connecting", "Connected", "Connecting", "DisConnected"}));
  EXPECT_EQ(rig.vpn->getLastError(), "");
  EXPECT_EQ(rig.Errors().size(), 0u);
  EXPECT_EQ(rig.vpn->GetExpectStatus().String(), "DisConnected");
}

TEST(StateMachine, DisConnectDuringAReconnectEndsIt) {
  SKIP_UNLESS_REFUSALS_REPORTED();
  TunnelRig rig;
  rig.vpn->connect(rig.Request());
  ASSERT_EQ(rig.vpn->getCurrentStatus().String(), "Connected");
  const std::string port = breakInChinaServer(rig);
  // The reconnect dials the missing server every second, without end.
  ASSERT_TRUE(WaitUntil([&] { return rig.Statuses().size() == 3; }));
  ASSERT_TRUE(rig.clock.Step(3));
  ASSERT_TRUE(rig.clock.Step(3));
  // The user's disconnect returns although the reconnect would never end...
  auto t0 = std::chrono::steady_clock::now();
  rig.vpn->disConnect();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "DisConnected");
  EXPECT_EQ(rig.Statuses().back(), "DisConnected");
  EXPECT_EQ(rig.vpn->getLastError(), "");
  // ...and nothing comes back up once the server is there again.
  rig.in = TunnelRig::startServer("127.0.0.1:" + port);
  for (int i = 0; i < 5; ++i) {
    rig.clock.Advance(5s);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "DisConnected");
  EXPECT_EQ(TunnelRig::CountCmd(*rig.in, kwVpnCommon::CmdAuth), 0u);
  EXPECT_EQ(rig.DeviceCount(), 1u);
  EXPECT_TRUE(rig.Device()->Closed());
}

TEST(StateMachine, DisConnectMeetingAReconnectPastItsDialUndoesIt) {
  SKIP_UNLESS_REFUSALS_REPORTED();
  TunnelRig rig;
  auto req = rig.Request();
  // The reconnect's device opens only when the test says so: by then the
  // reconnect is past its dial and the disconnect cannot stop it.
  Gate gate;
  auto establish = req.EstablishTun;
  std::atomic<int> opens{0};
  req.EstablishTun = [&, establish](int mtu) {
    if (++opens == 2) gate.Wait();
    return establish(mtu);
  };
  rig.vpn->connect(req);
  ASSERT_EQ(rig.vpn->getCurrentStatus().String(), "Connected");
  const std::string port = breakInChinaServer(rig);
  ASSERT_TRUE(WaitUntil([&] { return rig.Statuses().size() == 3; }));
  rig.in = TunnelRig::startServer("127.0.0.1:" + port);
  ASSERT_TRUE(WaitUntil([&] {
    rig.clock.Step(3, 20ms);
    return opens.load() == 2;
  }));
  std::atomic<bool> returned{false};
  std::jthread user([&] {
    rig.vpn->disConnect();
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load()) << "waits for the reconnect to finish";
  gate.Open();
  user.join();
  EXPECT_EQ(rig.Statuses(), (Statuses{"Connecting", "Connected", "Connecting", "Connected",
                                      "DisConnecting", "DisConnected"}));
  EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "DisConnected");
  ASSERT_EQ(rig.DeviceCount(), 2u);
  EXPECT_TRUE(rig.Device(1)->Closed()) << "the new tunnel is not left running";
}

}  // namespace
}  // namespace kwVpnClient

namespace kwVpnClient {
namespace {

// The user's disconnect holds syncLocker and asks the session to close just
// as the session task, past its decision to end itself, closes and then waits
// for syncLocker with its reconnect or its error report. The disconnect ends
// once the session is closed; the session's late request gives way.
TEST(StateMachine, DisConnectMeetingASessionThatEndsItself) {
  const uint8_t body[] = {1};
  struct {
    const char* name;
    std::function<void(TunnelRig&)> endIt;
  } cases[] = {
      {"a send fails: the session reconnects",
       [&](TunnelRig& rig) {
         rig.FailWritesOfLinksSoFar("write udp: no route to host");
         rig.Device()->Inject(Ip4Packet(17, {8, 8, 8, 8}, 53, body));
       }},
      {"the device fails a read: the session reports an error",
       [](TunnelRig& rig) { rig.Device()->InjectReadError("device gone"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndingHold hold;
    TunnelRig rig;
    rig.SetHook([&](SessionPoint p) { hold(p); });
    rig.vpn->connect(rig.Request());
    ASSERT_EQ(rig.vpn->getCurrentStatus().String(), "Connected");
    auto session = rig.vpn->CurrentSessionForTest();
    auto dev = rig.Device();
    c.endIt(rig);
    ASSERT_TRUE(hold.WaitEnding());
    {
      BoundedCall user([&] { rig.vpn->disConnect(); });
      ASSERT_TRUE(hold.WaitDisconnectWaiting());
      hold.Release();
      user.MustReturn("DisConnect");
    }
    EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "DisConnected");
    EXPECT_EQ(rig.vpn->GetExpectStatus().String(), "DisConnected");
    EXPECT_EQ(rig.Statuses(),
              (Statuses{"Connecting", "Connected", "DisConnecting", "DisConnected"}));
    EXPECT_TRUE(dev->Closed());
    EXPECT_EQ(rig.closerCalls.load(), 1);
    // The session's own reconnect or error report found itself replaced.
    EXPECT_TRUE(WaitUntil([&] { return session->Ended(); }));
    EXPECT_EQ(rig.vpn->getLastError(), "");
    EXPECT_EQ(rig.Errors().size(), 0u);
    EXPECT_EQ(TunnelRig::CountCmd(*rig.in, kwVpnCommon::CmdAuth), 1u);
    // Nothing is left locked: the next connect and disconnect work.
    BoundedCall([&] { rig.vpn->connect(rig.Request()); }).MustReturn("the next Connect");
    EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "Connected");
    BoundedCall([&] { rig.vpn->disConnect(); }).MustReturn("the next DisConnect");
    EXPECT_EQ(rig.Statuses(),
              (Statuses{"Connecting", "Connected", "DisConnecting", "DisConnected", "Connecting",
                        "Connected", "DisConnecting", "DisConnected"}));
  }
}

// An automatic reconnect past its dial holds syncLocker while the user's
// disconnect waits for it. Once connected, the reconnect serves the
// "DisConnected" wish and asks its new session to close, just as that session
// ends itself (its first send fails) and waits for syncLocker to reconnect in
// turn. (The state machine's destruction meets a reconnect the same way.)
TEST(StateMachine, ReconnectUndoingItselfMeetsItsNewSessionEndingItself) {
  const uint8_t body[] = {1};
  EndingHold hold(2);  // the second session's end
  Gate tunGate;
  std::atomic<int> opens{0};
  std::atomic<int> connected{0};
  TunnelRig rig;
  rig.SetHook([&](SessionPoint p) { hold(p); });
  auto req = rig.Request();
  auto establish = req.EstablishTun;
  req.EstablishTun = [&, establish](int mtu) -> zulErr::Result<zulNet::PacketDevicePtr> {
    if (++opens != 2) return establish(mtu);
    (void)tunGate.WaitBounded();
    // The new session's links break as it starts: its first packet cannot go out.
    rig.FailWritesOfLinksSoFar("write udp: no route to host");
    auto d = establish(mtu);
    rig.Device()->Inject(Ip4Packet(17, {8, 8, 8, 8}, 53, body));
    return d;
  };
  auto report = req.OnStatusChange;
  req.OnStatusChange = [&, report](const VpnClientStatus& s) {
    report(s);
    // The reconnect goes on only once its new session is ending itself.
    if (s.String() == "Connected" && ++connected == 2) (void)hold.WaitEnding();
  };
  rig.vpn->connect(req);
  ASSERT_EQ(rig.vpn->getCurrentStatus().String(), "Connected");
  rig.FailWritesOfLinksSoFar("write udp: no route to host");
  rig.Device()->Inject(Ip4Packet(17, {8, 8, 8, 8}, 53, body));  // the first session reconnects
  ASSERT_TRUE(WaitUntil([&] { return opens.load() == 2; }));    // past its dial
  {
    BoundedCall user([&] { rig.vpn->disConnect(); });
    ASSERT_TRUE(WaitUntil([&] { return rig.vpn->GetExpectStatus().String() == "DisConnected"; }));
    tunGate.Open();
    ASSERT_TRUE(hold.WaitDisconnectWaiting());
    hold.Release();
    user.MustReturn("DisConnect");
  }
  EXPECT_EQ(rig.Statuses(), (Statuses{"Connecting", "Connected", "Connecting", "Connected",
                                      "DisConnecting", "DisConnected"}));
  EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "DisConnected");
  EXPECT_EQ(rig.vpn->getLastError(), "");
  ASSERT_EQ(rig.DeviceCount(), 2u);
  EXPECT_TRUE(rig.Device(0)->Closed());
  EXPECT_TRUE(rig.Device(1)->Closed()) << "the new tunnel is not left running";
  // The new session's reconnect gave way; the next connect works.
  BoundedCall([&] { rig.vpn->connect(rig.Request()); }).MustReturn("the next Connect");
  EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "Connected");
  EXPECT_EQ(rig.DeviceCount(), 3u);
  EXPECT_EQ(TunnelRig::CountCmd(*rig.in, kwVpnCommon::CmdAuth), 3u);
}

}  // namespace
}  // namespace kwVpnClient
