#include "Velmar/client/tevWinUI/tevApplication/tevApplication.h"

#include <algorithm>
#include <future>
#include <iostream>
#include <thread>

#include "Velmar/client/kvdb/kvdb.h"
#include "Velmar/client/tevClientBind/tevClientBind.h"
#include "Velmar/client/tevCommon/tevCommon.h"
#include "Velmar/client/tevWebView/tevWebViewAnalytics.h"
#include "Velmar/client/tevWebView/tevWebViewRender.h"
#include "Velmar/client/tevWinUI/tevApplication/tevApplicationPlatform.h"
#include "Velmar/client/tevWinUI/windowsUI/windowsUI.h"
#include "Velmar/kwVpn/kwVpnClientDefaults/kwVpnClientDefaults.h"
#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "Velmar/qorDns/qorDnsClient/qorDnsClient.h"
#include "zul/zulConsole/zulConsole.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulProcessMutex/zulProcessMutex.h"
#include "zul/zulWebBrowser/zulWebBrowser.h"
#include "zulSettings/Settings.h"

namespace tevApplication {
namespace {

// The status the pages and the window show comes from the program's tunnel
// client.
class TunnelStatusReader : public tevCommon::VpnStatusReader {
 public:
  explicit TunnelStatusReader(kwVpnClient::client& c) : c_(c) {}
  kwVpnCommon::VpnClientStatus GetCurrentStatus() override { return c_.getCurrentStatus(); }
  std::string GetLastError() override { return c_.getLastError(); }

 private:
  kwVpnClient::client& c_;
};

}  // namespace

Options ProductOptions() {
  Options o;
  o.DataDirectory = kvdb::DataDirectory();
  o.LookupEndpoints = qorDnsClient::ProxyServerUrlList();
  o.ListenAddr = std::string(zulSettings::controlListenAddr);
  o.Analytics = tevWebView::GoogleAnalyticsConf();
  o.SessionOptions = [](zulTask::TaskGroup& tasks) {
    return kwVpnClientDefaults::RealSessionOptions(tasks);
  };
  o.NewVpnClientRequest = ProductTunnelSetUp();
  o.RecoverTunnel = ProductRecoverTunnel;
  o.Window.UpdateStatus = windowsUI::UpdateStatus;
  o.Window.RefreshPage = windowsUI::RefreshPage;
  o.Window.Exit = windowsUI::Exit;
  o.Window.InstallVpnDriver = windowsUI::InstallVpnDriver;
  o.OpenBrowser = [](const std::string& url) { return zulWebBrowser::Open(url); };
  o.CheckWinVpnDrive = ProductCheckWinVpnDrive;
  o.PagesFollowStatus = kPagesFollowStatus;
  o.OneTimeRedirectNeedsToken = kOneTimeRedirectNeedsToken;
  o.RunUI = [](const std::string& firstUrl, std::function<void()> sessionEnding) {
    windowsUI::RunWindowsUI(firstUrl, std::move(sessionEnding));
  };
  o.AfterExitSignal = windowsUI::BackgroundEnded;
  o.SingleInstanceName = std::string(zulSettings::singleInstanceName);
  o.ShowAlreadyRunning = windowsUI::ShowAlreadyRunning;
  o.ShowStartFailure = windowsUI::ShowStartFailure;
  o.ShowFailure = windowsUI::ShowFailure;
  return o;
}

Application::Application(Options options) : options_(std::move(options)) {}

Application::~Application() {
  Stop();
}

zulErr::Status Application::Start() {
  if (started_) return zulErr::Fail("[Application.Start] already started");
  started_ = true;
  kwVpnCommon::DebugLevel = 0;

  // Before anything touches the network: a killed earlier run's routes would
  // otherwise still lead into a device that is gone. Only the copy holding
  // the single-instance lock gets here, so a running tunnel is never undone.
  // A failure is logged (the recovery reports what stays) and start-up goes on.
  if (options_.RecoverTunnel) {
    if (auto st = options_.RecoverTunnel(); !st) zulLog::Log("error", st.error().Message());
  }

  // The store and the name lookup client, with the first look-ups.
  auto disk = std::make_shared<kvdb::fileCacheStorage>(options_.DataDirectory);
  tevClientBind::InitWithEndpoints(disk, options_.LookupEndpoints, tasks_);

  // The tunnel client and the status the pages read from it.
  vpn_ = std::make_unique<kwVpnClient::client>(
      options_.SessionOptions ? options_.SessionOptions(tasks_) : kwVpnClient::SessionOptions{});
  tevCommon::SetVpnStatusReader(std::make_shared<TunnelStatusReader>(*vpn_));

  // The controller runner with the web view; analytics before the first
  // request can report a connection.
  tevWebView::GettevWebViewViewResource();
  tevWebView::WebView::Env env;
  env.Vpn = vpn_.get();
  env.NewVpnClientRequest = options_.NewVpnClientRequest;
  env.Window = options_.Window;
  env.Tasks = &tasks_;
  env.OpenBrowser = options_.OpenBrowser;
  env.CheckWinVpnDrive = options_.CheckWinVpnDrive;
  env.OneTimeRedirect = [this](std::string url) {
    return runner_->NewOneTimeRedirect(std::move(url));
  };
  env.PagesFollowStatus = options_.PagesFollowStatus;
  webView_ = tevWebView::WebView::Make(std::move(env));
  runner_ = std::make_unique<zulControllerRunner::ControllerRunner>();
  runner_->RegisterController(*webView_);
  runner_->EnterPointApiName = std::string(zulControllerRunner::kEnterPointApiName);
  runner_->OneTimeRedirectNeedsToken = options_.OneTimeRedirectNeedsToken;
  zulGoogleAnalytics::Init(options_.Analytics);

  // The control server.
  zulHttp::ServerOptions serverOptions;
  serverOptions.onBound = [this](std::uint16_t port) { port_ = port; };
  auto server = runner_->Listen(options_.ListenAddr, std::move(serverOptions));
  if (!server) {
    Stop();
    return std::unexpected(server.error());
  }
  server_ = std::move(*server);
  zulLog::Log("tevWinUI", "serving", PagesUrl());

  watcher_.Go([this](std::stop_token stop) { watchExitSignals(stop); });
  return {};
}

zulErr::Status Application::Run() {
  if (auto st = Start(); !st) return st;
  // The window (the system browser on Linux) opens only now that the server
  // is bound, on a fresh launch URL.
  if (options_.RunUI) options_.RunUI(NewLaunchUrl(), [this] { DisconnectForSessionEnd(); });
  Stop();
  return {};
}

bool Application::DisconnectForSessionEnd() {
  zulLog::Log("tevWinUI", "session ending: disconnecting");
  const auto deadline = std::chrono::steady_clock::now() + kSessionEndWait;
  // The disconnect runs on a task of the application, so that the caller (the
  // window procedure, which the system ends with the session) is held back at
  // most kSessionEndWait, whatever the tunnel does. It is the watcher's group:
  // Stop waits for that before the web view and the tunnel client go.
  auto done = std::make_shared<std::promise<bool>>();
  auto finished = done->get_future();
  const bool started = watcher_.Go([this, done, deadline](std::stop_token stop) {
    done->set_value(disconnectUntilDown(deadline, stop));
  });
  if (!started) return false;
  if (finished.wait_until(deadline) == std::future_status::ready && finished.get()) {
    return true;
  }
  zulLog::Log("tevWinUI", "session ending: the disconnect has not finished in time");
  return false;
}

bool Application::disconnectUntilDown(std::chrono::steady_clock::time_point deadline,
                                      std::stop_token stop) {
  // A disconnect that comes while the first connect is under way is only
  // noted by the tunnel client: that connect cannot be stopped part-way and
  // goes on to set its routes. So the disconnect is asked again until the
  // client reports the tunnel down.
  // Plain sleeps between tries, not a wait on the stop token: a stop callback
  // removed while it runs hangs on the Windows runtime. A stop is seen within
  // one retry period.
  for (;;) {
    (void)zulErr::PanicToErrorAndLog([this] { webView_->VpnProcessExit(); });
    if (vpn_->getCurrentStatus() == kwVpnCommon::VpnClientStatusDisConnected) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || stop.stop_requested()) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kDisconnectRetry, deadline - now));
  }
}

void Application::watchExitSignals(std::stop_token stop) {
  // Every signal is served: a second interrupt after a reconnect disconnects
  // again, as the first did.
  std::uint64_t seen = options_.ExitSignalsSeen;
  while (zulConsole::WaitForExitSignal(seen, stop)) {
    const std::uint64_t signal = zulConsole::ExitSignalCount();
    zulLog::Log("tevWinUI", "exit signal: disconnecting");
    // Bounded as the Windows console handler that waits for it; on Linux a
    // connect that outlasts it is closed with the tunnel client at Stop.
    if (!disconnectUntilDown(std::chrono::steady_clock::now() + kSessionEndWait, stop)) {
      zulLog::Log("tevWinUI", "exit signal: the disconnect has not finished in time");
    }
    zulConsole::ExitHandled(signal);
    if (options_.AfterExitSignal) options_.AfterExitSignal();
    seen = signal;
  }
}

void Application::Stop() {
  if (!started_) return;
  started_ = false;
  // No request comes in any more, and those under way have answered.
  if (server_) server_->Close();
  server_.reset();
  // The signal watcher and a session-end disconnect use the web view and the
  // tunnel client: they end (within one retry period) before those go.
  watcher_.Wait();
  // Background work is asked to stop (analytics hits); nothing new starts.
  tasks_.Close();
  runner_.reset();
  webView_.reset();
  tevCommon::SetVpnStatusReader(nullptr);
  // A running tunnel closes with its client (device, routes, links).
  vpn_.reset();
  tasks_.Wait();
  tevClientBind::Release();
}

std::uint16_t Application::Port() const {
  return port_.load();
}

std::string Application::PagesUrl() const {
  return "http://127.0.0.1:" + std::to_string(Port());
}

std::string Application::NewLaunchUrl() {
  return runner_->NewLaunchUrl();
}

kwVpnClient::client& Application::Vpn() {
  return *vpn_;
}

zulControllerRunner::ControllerRunner& Application::Runner() {
  return *runner_;
}

tevWebView::WebView& Application::WebView() {
  return *webView_;
}

int RunClient(Options options) {
  // Kept apart: options is moved into the application.
  const auto showFailure = options.ShowFailure;
  auto tell = [&](const zulErr::Error& e) {
    if (!showFailure) return;
    try {
      showFailure(e.Message());
    } catch (...) {
      // The notice is a courtesy; the error is logged already.
    }
  };
  try {
    zulProcessMutex::FileMutex mutex(options.SingleInstanceName);
    if (!options.LockDirectory.empty()) mutex.LockDirectory = options.LockDirectory;
    if (!mutex.CheckAndLock()) {
      std::cout << "only one" << std::endl;
      if (options.ShowAlreadyRunning) options.ShowAlreadyRunning();
      // This copy made no window and no tunnel client: nothing else to end.
      return 0;
    }
    // Signals that come before the watcher waits for them are counted.
    zulConsole::Prepare();
    auto showStartFailure = options.ShowStartFailure;
    Application app(std::move(options));
    if (auto st = app.Run(); !st) {
      zulErr::LogErrorWithStack(st.error());
      // A program without a console: the log alone would leave the user
      // with a program that did not open.
      if (showStartFailure) showStartFailure();
      return 1;
    }
    return 0;
  } catch (const zulErr::Raised& r) {
    zulErr::LogErrorWithStack(r.error(), r.stack());
    tell(r.error());
    return 2;
  } catch (...) {
    const zulErr::Error e = zulErr::CurrentExceptionToError();
    zulErr::LogErrorWithStack(e);
    tell(e);
    return 2;
  }
}

}  // namespace tevApplication
