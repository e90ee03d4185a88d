// pallowin-webbench: serves the connected main page of a paid user through the
// controller runner, rendered and compressed afresh for every request as the
// client does.
//
//   pallowin-webbench serve <host:port>   serve until interrupted; prints
//                                         "launch: <URL>", exchanged once for
//                                         the secret cookie the pages need
//   pallowin-webbench dump <file>         write the gzip body the server sends
//                                         (the same bytes nginx serves beside it)
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "Velmar/client/tevWebView/tevWebViewRender.h"
#include "zul/zulConsole/zulConsole.h"
#include "zul/zulControllerRunner/zulControllerRunner.h"
#include "zul/zulLog/zulLog.h"

namespace {

using namespace std::chrono_literals;

// A fixed clock, so every request renders the same bytes.
std::chrono::system_clock::time_point fixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1797000000));
}

struct WebView {
  static constexpr std::string_view kPackagePath = "Velmar/client/tevWebView";
  static constexpr std::string_view kTypeName = "WebView";
  static constexpr auto ControllerMethods() {
    return std::array{zulControllerRunner::Page("ConnectPage", &WebView::ConnectPage)};
  }

  void ConnectPage(zulHttp::Context& c) {
    c.WriteString(tevWebView::RenderMainPage(view(), fixedNow));
  }

  static tevWebView::MainView view() {
    tevWebView::MainView v;
    v.Username = "user@example.com";
    v.ConnectStatus = "Connected";
    v.IsChinaRoute = true;
    v.Transfer.DataTransferMonth = 53687091200;
    v.Transfer.ProductType = "month";
    v.Transfer.TransferPayEndTime = tevWebView::Instant::Of(fixedNow() + 240h);
    v.Transfer.MonthUpdateText = "2026-12-01 00:00";
    return v;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (argc != 3 || (mode != "serve" && mode != "dump")) {
    std::fprintf(stderr, "usage: pallowin-webbench serve <host:port> | dump <file>\n");
    return 2;
  }
  tevWebView::GettevWebViewViewResource();
  WebView view;
  zulControllerRunner::ControllerRunner runner;
  runner.EnterPointApiName = "Velmar.client.tevWebView.WebView.ConnectPage";
  runner.RegisterController(view);
  if (mode == "dump") {
    zulHttp::Context c;
    zulHttp::HeaderSet(c.request.header, "Accept-Encoding", "gzip");
    view.ConnectPage(c);
    c.TryCompressToResponse();
    std::ofstream(argv[2], std::ios::binary) << c.response.Body();
    std::printf("%zu bytes (gzip), %s\n", c.response.Body().size(),
                zulHttp::HeaderGet(c.response.header, "Content-Type").c_str());
    return 0;
  }
  zulConsole::Prepare();
  auto server = runner.Listen(argv[2]);
  if (!server) {
    std::fprintf(stderr, "pallowin-webbench: %s\n", server.error().Message().c_str());
    return 1;
  }
  zulLog::Log("webbench", "listening on http://" + (*server)->Addr() + "/");
  // The way to the server's secret, as the client's window gets it.
  std::printf("launch: %s\n", runner.NewLaunchUrl().c_str());
  std::fflush(stdout);
  zulConsole::WaitForExit();
  (*server)->Close();
  return 0;
}
