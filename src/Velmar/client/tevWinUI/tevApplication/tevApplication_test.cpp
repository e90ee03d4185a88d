// The application object's start and end: the order of its parts, its ends
// (a normal stop, a control server that cannot listen, a second copy, a
// console signal), and that no task outlives it.
#include "Velmar/client/tevWinUI/tevApplication/tevApplication.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "Velmar/client/kvdb/kvdb.h"
#include "Velmar/client/tevClientBind/tevClientBind.h"
#include "Velmar/client/tevCommon/tevCommon.h"
#include "Velmar/client/tevWinUI/tevApplication/tevApplicationTestSupport.h"
#include "Velmar/qorDns/qorDnsClient/qorDnsClient.h"
#include "zul/zulConsole/zulConsole.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulProcessMutex/zulProcessMutex.h"
#include "zul/zulTesting/zulTesting.h"
#include "zulSettings/Settings.h"

namespace tevApplication {
namespace {

using namespace testing;

// The name lookup service: the four names, the VPN servers on loopback.
struct LookupService {
  zulHttpTesting::Server server{zulRpc::test::SealedService(
      zulCrypto::Get32PskFromString(zulSettings::lookupServicePsk),
      [](const zulRpc::Call& c) -> zulErr::Result<std::string> {
        for (auto [key, answer] :
             {std::pair{"OfficialWebsiteSchemeAndAddr", "http://127.0.0.1:9"},
              std::pair{"ClientWebViewSchemeAndAddr", "http://127.0.0.1:9"},
              std::pair{"ApiAddrList", "127.0.0.1:9"}, std::pair{"AIpList", "127.0.0.1"}}) {
          if (c.Params == std::string(R"({"Key":"Pallowin.)") + key + R"("})") {
            return std::string(R"({"Ans":[")") + answer + R"("]})";
          }
        }
        return zulErr::Fail("no such key");
      })};
};

// Every log line written while it lives, as JSON text.
class CaptureLog {
 public:
  std::vector<std::string> With(const std::string& part) const {
    std::vector<std::string> out;
    for (auto& line : capture_.Lines())
      if (Has(line, part)) out.push_back(line);
    return out;
  }

 private:
  zulTesting::LogCapture capture_;
};

class App : public ::testing::Test {
 protected:
  Options TestOptions() {
    Options o;
    o.DataDirectory = data.Str() + "/cache";
    o.LookupEndpoints = {lookup.server.Url()};
    o.ListenAddr = "127.0.0.1:0";
    o.Analytics = {"UA-12345678-9", "UA-12345678-9c0ffee00-1111-4222-8333-444455556666",
                   collector.Host()};
    o.NewVpnClientRequest = tunnel.Factory();
    o.Window = window.Shell();
    o.OpenBrowser = [](const std::string&) -> zulErr::Status { return {}; };
    o.AfterExitSignal = [this] { window.Add("AfterExitSignal"); };
    o.ExitSignalsSeen = zulConsole::ExitSignalCount();
    o.SingleInstanceName = "TevWinTest-" + zulRand::MustCryptoRandHex(4);
    o.LockDirectory = data.Str() + "/lock";
    o.ShowAlreadyRunning = [this] { window.Add("ShowAlreadyRunning"); };
    o.ShowStartFailure = [this] { window.Add("ShowStartFailure"); };
    o.ShowFailure = [this](const std::string& e) { window.Add("ShowFailure " + e); };
    return o;
  }

  // A user record as the login stores it.
  static void StoreUser() {
    tevVpnAccountClient::FrontUserInfo u;
    u.Id = "10001";
    u.Sk = "0123456789abcdef0123456789abcdef";
    u.Username = "alice@example.com";
    tevCommon::MustSetFrontUserInfo(u);
  }

  // Whether the process is back to `before` threads once the application has
  // returned. The test services' connection threads end only after the
  // application has closed its connections to them, and a thread is still
  // winding down a moment after it has said so: both are waited out first.
  bool ThreadsBackTo(size_t before) {
    bool closed = zulTesting::WaitUntil([&] {
      return lookup.server.OpenConnections() == 0 && collector.server.OpenConnections() == 0;
    });
    bool back =
        zulTesting::WaitUntil([&] { return ThreadCount() == before; }, std::chrono::seconds(1));
    EXPECT_TRUE(closed) << "the application left connections to the test services open";
    EXPECT_TRUE(back) << ThreadCount() << " threads, " << before << " before";
    return closed && back;
  }

  TempDir data;
  LookupService lookup;
  Collector collector;
  TunnelServers tunnel;
  RecordingWindow window;
};

TEST_F(App, StartServesThePagesAndStopLeavesNothingBehind) {
  const size_t threadsBefore = ThreadCount();
  std::uint16_t port = 0;
  {
    Application app(TestOptions());
    ASSERT_TRUE(app.Start());
    port = app.Port();
    ASSERT_NE(port, 0);
    PageClient pages{app};
    auto root = pages.Get("/");
    EXPECT_EQ(root.code, 200);
    EXPECT_TRUE(Has(root.body, "class=\"LoginForm\"")) << "the entry point is the login page";
    EXPECT_EQ(pages.Get("/zulViewResource/Main.css").code, 200);
    // The four names were looked up in the background into the new store.
    EXPECT_TRUE(
        WaitUntil([] { return tevClientBind::QorDnsLookupFromCache("AIpList") == "127.0.0.1"; }));
    // The pages read the status from the application's tunnel client.
    EXPECT_EQ(tevCommon::GetUiStatus().ConnectStatus.String(), "DisConnected");
    app.Stop();
    EXPECT_EQ(kvdb::GetDefaultStorage(), nullptr);
    EXPECT_EQ(qorDnsClient::Default(), nullptr);
    EXPECT_EQ(app.Tasks().Running(), 0u);
    EXPECT_FALSE(zulHttp::Exchange("127.0.0.1:" + std::to_string(port),
                                   {zulHttp::GetRequest("/", "127.0.0.1")}))
        << "the control server is closed";
  }
  EXPECT_TRUE(ThreadsBackTo(threadsBefore)) << "no task outlives the application";

  // A second start reads what the first one stored.
  Application again(TestOptions());
  ASSERT_TRUE(again.Start());
  EXPECT_EQ(tevClientBind::QorDnsLookupFromCache("ApiAddrList"), "127.0.0.1:9");
}

TEST_F(App, RunShowsTheUiWhileServingAndStopsAfterIt) {
  const size_t threadsBefore = ThreadCount();
  auto o = TestOptions();
  Application* self = nullptr;
  int served = 0;
  zulHttp::ClientResponse firstLoad, secondLoad, stranger;
  std::string token;
  o.RunUI = [&](const std::string& firstUrl, std::function<void()>) {
    PageClient pages{*self};
    served = pages.Get("/").code;
    token = self->Runner().Token();
    // The UI's first URL gives the secret once; nobody else gets it.
    const std::string base = self->PagesUrl();
    if (!firstUrl.starts_with(base)) return;
    PageClient window{*self, false};
    firstLoad = window.Get(firstUrl.substr(base.size()));
    secondLoad = window.Get(firstUrl.substr(base.size()));
    stranger = window.Get("/");
  };
  {
    Application app(std::move(o));
    self = &app;
    ASSERT_TRUE(app.Run());
    EXPECT_EQ(served, 200);
    EXPECT_EQ(firstLoad.code, 302);
    EXPECT_EQ(zulHttp::HeaderGet(firstLoad.header, "Location"), "/");
    ASSERT_FALSE(token.empty());
    EXPECT_TRUE(Has(zulHttp::HeaderGet(firstLoad.header, "Set-Cookie"), token));
    EXPECT_EQ(secondLoad.code, 403);
    EXPECT_EQ(stranger.code, 403);
    EXPECT_FALSE(Has(stranger.body, token));
    EXPECT_EQ(kvdb::GetDefaultStorage(), nullptr) << "stopped when the UI returned";
  }
  EXPECT_TRUE(ThreadsBackTo(threadsBefore));
}

// A control server that cannot listen ends the program through main's return
// with an error, after everything that was started has been stopped again.
TEST_F(App, ListenFailureEndsThroughMainsReturn) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const size_t threadsBefore = ThreadCount();
  auto o = TestOptions();
  o.ListenAddr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  bool uiShown = false;
  o.RunUI = [&](const std::string&, std::function<void()>) { uiShown = true; };
  EXPECT_EQ(RunClient(std::move(o)), 1);
  EXPECT_FALSE(uiShown);
  EXPECT_EQ(window.Calls(), std::vector<std::string>{"ShowStartFailure"}) << "the user is told";
  EXPECT_EQ(kvdb::GetDefaultStorage(), nullptr);
  EXPECT_TRUE(ThreadsBackTo(threadsBefore));
}

// A window or tray that fails (raised on the UI thread) ends the program with
// 2, and the user, who has no console, is told with the error's text.
TEST_F(App, ARaisedFailureIsToldToTheUser) {
  auto o = TestOptions();
  o.RunUI = [](const std::string&, std::function<void()>) {
    zulErr::Panic("[tray] Shell_NotifyIconW: failed");
  };
  EXPECT_EQ(RunClient(std::move(o)), 2);
  const auto calls = window.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "ShowFailure [tray] Shell_NotifyIconW: failed");
  EXPECT_EQ(kvdb::GetDefaultStorage(), nullptr);
}

TEST_F(App, SecondCopyTellsTheUserAndEnds) {
  auto o = TestOptions();
  zulProcessMutex::FileMutex first(o.SingleInstanceName);
  first.LockDirectory = o.LockDirectory;
  ASSERT_TRUE(first.CheckAndLock());
  bool uiShown = false;
  o.RunUI = [&](const std::string&, std::function<void()>) { uiShown = true; };
  EXPECT_EQ(RunClient(std::move(o)), 0);
  EXPECT_FALSE(uiShown);
  EXPECT_EQ(window.Calls(), std::vector<std::string>{"ShowAlreadyRunning"});
}

// A console signal disconnects a running tunnel; the control server keeps
// serving; the UI is told afterwards (the Linux client quits there).
TEST_F(App, SignalDisconnectsAndTheServerStays) {
  zulConsole::Prepare();
  Application app(TestOptions());
  ASSERT_TRUE(app.Start());
  StoreUser();
  PageClient pages{app};
  auto connect = pages.Post(Api("ConnectAction"));
  EXPECT_EQ(connect.code, 302);
  ASSERT_EQ(app.Vpn().getCurrentStatus().String(), "Connected");
  EXPECT_EQ(tevCommon::GetUiStatus().ConnectStatus.String(), "Connected");

  std::raise(SIGTERM);
  ASSERT_TRUE(WaitUntil([&] { return window.Has("AfterExitSignal"); }));
  EXPECT_EQ(app.Vpn().getCurrentStatus().String(), "DisConnected")
      << "the disconnect has finished before the UI is told";
  ASSERT_NE(tunnel.LastDevice(), nullptr);
  EXPECT_TRUE(tunnel.LastDevice()->Closed());
  EXPECT_TRUE(window.Has("UpdateStatus DisConnected"));
  EXPECT_EQ(pages.Get("/").code, 302) << "still serving: the stored user gets the main page";

  // Connected again, the next signal disconnects again: the watcher keeps
  // serving.
  window.Clear();
  EXPECT_EQ(pages.Post(Api("ConnectAction")).code, 302);
  ASSERT_EQ(app.Vpn().getCurrentStatus().String(), "Connected");
  auto second = tunnel.LastDevice();
  std::raise(SIGTERM);
  ASSERT_TRUE(WaitUntil([&] { return window.Has("AfterExitSignal"); }));
  EXPECT_EQ(app.Vpn().getCurrentStatus().String(), "DisConnected");
  EXPECT_TRUE(second->Closed());
}

// The end of the user's session reaches the window, which calls the
// application's disconnect before it lets the system go on: the tunnel is
// down, its device closed, when that call returns.
TEST_F(App, SessionEndDisconnectsBeforeTheUiAnswers) {
  auto o = TestOptions();
  Application* self = nullptr;
  std::string statusAfter;
  bool deviceClosedAfter = false;
  std::chrono::steady_clock::duration took{};
  o.RunUI = [&](const std::string&, std::function<void()> sessionEnding) {
    StoreUser();
    PageClient pages{*self};
    if (pages.Post(Api("ConnectAction")).code != 302) return;
    if (self->Vpn().getCurrentStatus().String() != "Connected") return;
    const auto start = std::chrono::steady_clock::now();
    sessionEnding();
    took = std::chrono::steady_clock::now() - start;
    statusAfter = self->Vpn().getCurrentStatus().String();
    auto device = tunnel.LastDevice();
    deviceClosedAfter = device && device->Closed();
  };
  Application app(std::move(o));
  self = &app;
  ASSERT_TRUE(app.Run());
  EXPECT_EQ(statusAfter, "DisConnected");
  EXPECT_TRUE(deviceClosedAfter);
  EXPECT_LT(took, kSessionEndWait) << "finished within the bound, not by giving up";
}

// The tunnel set-up held at the device until the test opens it: a connect
// stays "Connecting" meanwhile, as a first connect does for seconds.
struct DeviceGate {
  std::mutex mu;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;

  tevWebView::NewVpnClientRequestFunc Hold(tevWebView::NewVpnClientRequestFunc factory) {
    return [this, factory](const tevWebView::VpnRequestInput& input) {
      auto r = factory(input);
      r.EstablishTun = [this, establish = r.EstablishTun](int mtu) {
        std::unique_lock l(mu);
        entered = true;
        changed.notify_all();
        changed.wait_for(l, kWaitLimit, [&] { return open; });
        l.unlock();
        return establish(mtu);
      };
      return r;
    };
  }
  bool WaitEntered() {
    std::unique_lock l(mu);
    return changed.wait_for(l, kWaitLimit, [&] { return entered; });
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    changed.notify_all();
  }
};

// Both exit paths that the system waits for (the end of the user's session,
// a console end signal) meet a connect still under way: they wait for it and
// undo it, so no tunnel and no route is left when they report done.
TEST_F(App, ExitPathsUndoAConnectUnderWay) {
  zulConsole::Prepare();
  struct Run {
    Application* app = nullptr;
    std::mutex mu;
    std::string statusAtAfterExitSignal;  // under mu
  };
  const struct {
    const char* name;
    // Runs the exit path; true when it reported the tunnel down.
    std::function<bool(Run&)> exit;
  } cases[] = {
      {"session end", [](Run& run) { return run.app->DisconnectForSessionEnd(); }},
      {"console signal",
       [](Run& run) {
         std::raise(SIGTERM);
         // AfterExitSignal runs once the watcher has reported the signal dealt
         // with (the Windows console handler returns then).
         bool told = WaitUntil([&] {
           std::lock_guard l(run.mu);
           return !run.statusAtAfterExitSignal.empty();
         });
         std::lock_guard l(run.mu);
         return told && run.statusAtAfterExitSignal == "DisConnected";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceGate gate;
    Run run;
    auto o = TestOptions();
    o.NewVpnClientRequest = gate.Hold(tunnel.Factory());
    o.AfterExitSignal = [&run] {
      std::lock_guard l(run.mu);
      run.statusAtAfterExitSignal = run.app->Vpn().getCurrentStatus().String();
    };
    Application app(std::move(o));
    run.app = &app;
    ASSERT_TRUE(app.Start());
    StoreUser();
    PageClient pages{app};
    std::jthread connect([&] { pages.Post(Api("ConnectAction")); });
    ASSERT_TRUE(gate.WaitEntered());
    ASSERT_EQ(app.Vpn().getCurrentStatus().String(), "Connecting");
    // The connect goes on only once the exit path has asked for the disconnect.
    std::jthread release([&] {
      WaitUntil([&] { return app.Vpn().GetExpectStatus().String() == "DisConnected"; });
      gate.Open();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.exit(run)) << "the exit path saw the tunnel down";
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(app.Vpn().getCurrentStatus().String(), "DisConnected");
    auto device = tunnel.LastDevice();
    ASSERT_NE(device, nullptr) << "the held connect opened its device";
    EXPECT_TRUE(device->Closed()) << "and the exit path closed it again";
    EXPECT_LT(took, kSessionEndWait) << "finished within the bound, not by giving up";
    gate.Open();  // also when an assertion above failed
    connect.join();
    release.join();
  }
}

// Stopping with a tunnel up closes it with the tunnel client: the device is
// closed and nothing of the session is left running.
TEST_F(App, StopWithATunnelUpClosesIt) {
  const size_t threadsBefore = ThreadCount();
  {
    Application app(TestOptions());
    ASSERT_TRUE(app.Start());
    StoreUser();
    PageClient pages{app};
    EXPECT_EQ(pages.Post(Api("ConnectAction")).code, 302);
    ASSERT_EQ(app.Vpn().getCurrentStatus().String(), "Connected");
    // The connection's analytics hit is under way or done.
    EXPECT_TRUE(WaitUntil([&] { return !collector.Hits().empty(); }));
  }
  ASSERT_NE(tunnel.LastDevice(), nullptr);
  EXPECT_TRUE(tunnel.LastDevice()->Closed());
  EXPECT_TRUE(ThreadsBackTo(threadsBefore));
}

// The tunnel client calls the window with its state lock held, in the middle
// of a state change. A window that fails there (a tray image refused) is
// logged; the tunnel still connects and disconnects and the status follows,
// also on the error path.
TEST_F(App, AFailingWindowNeverStopsTheTunnel) {
  CaptureLog log;
  auto o = TestOptions();
  std::atomic<int> updates{0};
  o.Window.UpdateStatus = [&](const tevCommon::UiStatus&) {
    ++updates;
    zulErr::Panic(std::string("[SetStatusBarActive] the tray icon refused the image"));
  };
  Application app(std::move(o));
  ASSERT_TRUE(app.Start());
  StoreUser();
  PageClient pages{app};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(pages.Post(Api("ConnectAction")).code, 302);
    EXPECT_EQ(app.Vpn().getCurrentStatus().String(), "Connected");
    EXPECT_EQ(pages.Post(Api("DisconnectAction")).code, 302);
    EXPECT_EQ(app.Vpn().getCurrentStatus().String(), "DisConnected");
    EXPECT_EQ(tevCommon::GetUiStatus().ConnectStatus.String(), "DisConnected");
  }
  // The error callback: a device that cannot be opened.
  tunnel.FailDevice("device busy");
  EXPECT_EQ(pages.Post(Api("ConnectAction")).code, 302);
  EXPECT_EQ(app.Vpn().getCurrentStatus().String(), "DisConnected");
  EXPECT_FALSE(app.Vpn().getLastError().empty());
  tunnel.FailDevice("");
  EXPECT_EQ(pages.Post(Api("ConnectAction")).code, 302);
  EXPECT_EQ(app.Vpn().getCurrentStatus().String(), "Connected");

  EXPECT_GT(updates.load(), 0);
  EXPECT_FALSE(log.With("the tray icon refused the image").empty());
}

// A browser that does not open leaves a log line naming the page, never the
// address of the user's page (it carries the account's secret).
TEST_F(App, ABrowserThatDoesNotOpenIsLogged) {
  CaptureLog log;
  auto o = TestOptions();
  std::atomic<int> asked{0};
  o.OpenBrowser = [&](const std::string&) -> zulErr::Status {
    ++asked;
    return zulErr::Fail("no default browser");
  };
  Application app(std::move(o));
  ASSERT_TRUE(app.Start());
  StoreUser();
  PageClient pages{app};
  const struct {
    std::string target, page;
  } cases[] = {
      {Api("OpenOfficialWebsite"), "official website"},
      {Api("OpenDownloadPage"), "download page"},
      {Api("OpenPageOnWeb") + "&Web=UserIndexPage", "user page UserIndexPage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    const int before = asked.load();
    pages.Get(c.target);
    EXPECT_EQ(asked.load(), before + 1) << "the browser was asked";
    auto lines = log.With("the browser did not open");
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(Has(lines.back(), "\"" + c.page + "\"")) << lines.back();
    EXPECT_TRUE(Has(lines.back(), "no default browser")) << lines.back();
  }
  for (auto& line : log.With("the browser did not open"))
    EXPECT_FALSE(Has(line, "0123456789abcdef0123456789abcdef")) << line;
}

}  // namespace
}  // namespace tevApplication
