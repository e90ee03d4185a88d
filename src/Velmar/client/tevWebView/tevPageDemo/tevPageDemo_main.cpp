// pallowin-pagedemo: the control server's pages from sample records, for page
// development and the browser tests. Usage: pallowin-pagedemo [host:port]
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
  tevPageDemo::PageDemoController demoController(demo);
  zulControllerRunner::ControllerRunner runner;
  runner.RegisterController(webView);
  runner.RegisterController(demoController);
  auto server = runner.Listen(addr);
  if (!server) {
    std::fprintf(stderr, "pallowin-pagedemo: %s\n", server.error().Message().c_str());
    return 1;
  }
  zulLog::Log("pagedemo", "listening on http://" + (*server)->Addr() + "/");
  zulConsole::WaitForExit();
  (*server)->Close();
  return 0;
}
