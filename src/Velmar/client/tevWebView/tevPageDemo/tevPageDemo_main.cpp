// pallowin-pagedemo: the control server's pages from sample records, for page
// development and the browser tests. Usage: pallowin-pagedemo [host:port]
// It prints "launch: <URL>": the first load of a browser, which gives it the
// server's secret.
#include <cstdio>
#include <string>

#include "Velmar/client/tevWebView/tevPageDemo/tevPageDemo.h"
#include "zul/zulConsole/zulConsole.h"
#include "zul/zulControllerRunner/zulControllerRunner.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulLog/zulLog.h"
#include "zulSettings/Settings.h"

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : std::string(zulSettings::pageDemoDefaultAddr);
  zulConsole::Prepare();
  tevWebView::GettevWebViewViewResource();
  tevPageDemo::PageDemo demo;
  tevPageDemo::WebView webView(demo);
  zulControllerRunner::ControllerRunner runner;
  tevPageDemo::PageDemoController demoController(demo, runner);
  runner.RegisterController(webView);
  runner.RegisterController(demoController);
  auto server = runner.Listen(addr);
  if (!server) {
    std::fprintf(stderr, "pallowin-pagedemo: %s\n", server.error().Message().c_str());
    return 1;
  }
  zulLog::Log("pagedemo", "listening on http://" + (*server)->Addr() + "/");
  // The way in for a browser (good once, for a minute), as the client prints
  // it at a terminal; not a log line.
  std::printf("launch: %s\n", runner.NewLaunchUrl().c_str());
  std::fflush(stdout);
  zulConsole::WaitForExit();
  (*server)->Close();
  return 0;
}
