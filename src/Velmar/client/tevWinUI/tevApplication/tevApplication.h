// The client program as one object: it builds the subsystems in order and
// stops them in reverse, and owns every background task, so the process ends
// by returning from main.
//
// Start, in this order: the cache store (installed as the default store) and
// the name lookup client with the first look-ups of the four endpoint names;
// the tunnel client with its session options; the status reader of the pages
// (tevCommon) over that tunnel client; the controller runner with the web
// view; the control server; the watcher of console end signals. Run then
// shows the UI on the calling thread (the main thread) until the application
// quits. Stop undoes it all in reverse: the control server (its request tasks
// are waited for), the web view and the runner, the status reader, the tunnel
// client (a running tunnel is closed with it), then every task of the task
// group (look-ups, analytics hits, relay readers, the signal watcher) is
// waited for, and last the lookup client and the store are removed.
//
// A console end signal (interrupt, terminate; on Windows also close, log-off
// and shut-down) disconnects the tunnel, every time one comes; the control
// server keeps serving. The Windows program has no console: the end of the
// user's session reaches its window, which calls DisconnectForSessionEnd
// (through RunUI) before it lets the system go on. Both ends wait until the
// tunnel client reports the tunnel down, also when a connect was under way
// (it is waited for and then undone), at most kSessionEndWait. On Windows the
// console handler returns only once that disconnect has finished (bounded,
// see zulConsole), so the routes are gone before the system ends the
// process. Then AfterExitSignal runs: the Linux client, which has no window,
// quits there; the Windows window stays until its own quit.
//
// Threads: Start, Run and Stop belong to one thread (main). Everything else
// runs on the tasks the object owns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "Velmar/client/tevWebView/tevWebView.h"
#include "Velmar/kwVpn/kwVpnClient/clientInterface.h"
#include "zul/zulConsole/zulConsole.h"
#include "zul/zulControllerRunner/zulControllerRunner.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulGoogleAnalytics/zulGoogleAnalytics.h"
#include "zul/zulNet/zulHttp/zulHttpServer.h"
#include "zul/zulTask/zulTask.h"

namespace tevApplication {

// Longest time the end of the user's session waits for the disconnect; the
// same bound as the console handler's (the system ends a program that holds
// the session end back much longer).
inline constexpr std::chrono::milliseconds kSessionEndWait = zulConsole::kExitHandledWait;
// How often an exit path asks the tunnel client again to disconnect while a
// connect is still under way.
inline constexpr std::chrono::milliseconds kDisconnectRetry{50};

struct Options {
  // Directory of the on-disk cache.
  std::string DataDirectory;
  // Endpoints of the name lookup service.
  std::vector<std::string> LookupEndpoints;
  // Listen address of the control server ("127.0.0.1:0" takes a free port).
  std::string ListenAddr;
  zulGoogleAnalytics::GoogleAnalyticsConfig Analytics;
  // The tunnel client's session options, made with the application's task
  // group (the relay's readers run there).
  std::function<kwVpnClient::SessionOptions(zulTask::TaskGroup&)> SessionOptions;
  // The tunnel set-up: a filled-in request from the user's credentials.
  tevWebView::NewVpnClientRequestFunc NewVpnClientRequest;
  // Undoes the routes and DNS that an earlier run of the tunnel set-up left
  // behind (a crash, a kill); the first step of Start. Empty: nothing to undo.
  std::function<zulErr::Status()> RecoverTunnel;
  // The window's calls, the system browser, the TAP driver check, and whether
  // the main page follows the status itself (see tevWebView).
  tevWebView::Shell Window;
  std::function<zulErr::Status(const std::string&)> OpenBrowser;
  std::function<bool()> CheckWinVpnDrive;
  bool PagesFollowStatus = false;
  // Whether the one-time redirects (OpenPageOnWeb) need the secret cookie:
  // true where the system browser is the one that took the launch code
  // (ControllerRunner::OneTimeRedirectNeedsToken).
  bool OneTimeRedirectNeedsToken = true;
  // Shows the UI on the calling thread until the application quits. firstUrl
  // is a fresh launch URL of the control server (NewLaunchUrl): the window's
  // (on Linux the system browser's) way to the server's secret.
  // sessionEnding is what the UI calls when the user's session ends (log-off,
  // shut-down) before it lets the system go on: the bounded disconnect of
  // DisconnectForSessionEnd.
  std::function<void(const std::string& firstUrl, std::function<void()> sessionEnding)> RunUI;
  // Runs after a console end signal has disconnected the tunnel (after each
  // one: every signal disconnects).
  std::function<void()> AfterExitSignal;
  // End signals counted before this application (zulConsole::ExitSignalCount)
  // that it does not serve; 0 serves one that came before Start.
  std::uint64_t ExitSignalsSeen = 0;
  // The single-instance lock (RunClient): its name, and on Linux its
  // directory ("" for the built-in one), and what a second copy shows.
  std::string SingleInstanceName;
  std::string LockDirectory;
  std::function<void()> ShowAlreadyRunning;
  // What a start that failed (the control server cannot listen) tells the
  // user, after the error is logged and before RunClient returns 1.
  std::function<void()> ShowStartFailure;
  // What a raised failure (the single-instance lock, the window, the tray)
  // tells the user, with the error's text, after it is logged and before
  // RunClient returns 2: a program without a console would otherwise end
  // without a word.
  std::function<void(const std::string& error)> ShowFailure;
};

// The program's own options: the build settings, the real tunnel, the window
// of this platform.
Options ProductOptions();

class Application {
 public:
  explicit Application(Options options);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Builds everything up to the control server and the signal watcher. On an
  // error (the control server cannot listen) what was built is stopped again
  // and the error is returned.
  zulErr::Status Start();
  // Start, the UI on this thread until it quits, Stop.
  zulErr::Status Run();
  // Stops everything in reverse order and waits for every task. Safe to call
  // again, also after a failed Start.
  void Stop();

  // After Start: the control server's address and the parts it built.
  std::uint16_t Port() const;
  std::string PagesUrl() const;
  // A fresh launch URL of the control server: loaded once (within a minute),
  // it gives the browser the server's secret and leads to the pages' root.
  std::string NewLaunchUrl();
  // Disconnects the tunnel on a task of the application and waits until it
  // is down, at most kSessionEndWait; true when it is down in time. A connect
  // under way is waited for and then undone. The window calls it when the
  // session ends: the system ends the process soon after, and no route may
  // stay behind.
  bool DisconnectForSessionEnd();
  kwVpnClient::client& Vpn();
  zulControllerRunner::ControllerRunner& Runner();
  tevWebView::WebView& WebView();
  zulTask::TaskGroup& Tasks() { return tasks_; }

 private:
  void watchExitSignals(std::stop_token stop);
  // Asks the tunnel client to disconnect until it reports "DisConnected";
  // false when the deadline passed or stop was asked first.
  bool disconnectUntilDown(std::chrono::steady_clock::time_point deadline, std::stop_token stop);

  Options options_;
  // Declared first: destroyed last, once nothing can start a task any more.
  zulTask::TaskGroup tasks_;
  zulTask::TaskGroup watcher_;  // the console signal watcher alone
  bool started_ = false;
  std::unique_ptr<kwVpnClient::client> vpn_;
  std::unique_ptr<zulControllerRunner::ControllerRunner> runner_;
  std::shared_ptr<tevWebView::WebView> webView_;
  std::unique_ptr<zulHttp::Server> server_;
  std::atomic<std::uint16_t> port_{0};
};

// The whole program: the single-instance lock (a second copy tells the user
// and ends with 0), then an Application run to its end. Returns main's exit
// code: 0 after a normal end, 1 when the start failed (the control server
// cannot listen; the error is logged and ShowStartFailure tells the user), 2
// after a raised failure; the error is logged and ShowFailure tells the user.
int RunClient(Options options);

}  // namespace tevApplication
