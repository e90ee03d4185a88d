// Test helpers for the application object: the far side in one process (two
// VPN servers of the tunnel protocol on loopback with a request factory that
// reaches them, a recording analytics collector), a recording window, and a
// client of the control server that carries the page token. Header only,
// included by tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Velmar/client/tevWinUI/tevApplication/tevApplication.h"
#include "Velmar/kwVpn/kwVpnTesting/packetDeviceFake.h"
#include "devserver/devVpnTesting/testVpnServer.h"
#include "zul/zulNet/udpConn.h"
#include "zul/zulNet/zulHttp/zulHttpClient.h"
#include "zul/zulRand/zulRand.h"
#include "zul/zulRpc/zulRpcTestServer.h"
#include "zul/zulTesting/zulTesting.h"

namespace tevApplication::testing {

using namespace std::chrono_literals;

// Limit of every wait; a passing wait returns as soon as its condition holds.
inline constexpr std::chrono::milliseconds kWaitLimit = 30s;

using zulTesting::WaitUntil;

using zulTesting::TempDir;

// Threads of this process now (Linux).
inline size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The two VPN servers and the tunnel set-up the tests use in place of the
// platform's: the request's dialer sends "<host>:31004" to the in-China server
// and "<host>:31005" to the out-of-China server and records what it was
// asked; the device is a packet device fake.
struct TunnelServers {
  std::unique_ptr<devVpnTesting::UdpVpnServer> in, out;
  std::mutex mu;
  std::vector<tevWebView::VpnRequestInput> inputs;
  std::vector<std::string> dialed;
  std::vector<std::shared_ptr<kwVpnTesting::PacketDeviceFake>> devices;
  // When set, the device cannot be opened and the set-up fails with this text.
  std::string deviceError;

  explicit TunnelServers(devVpnTesting::ServerOptions inOptions = {}) {
    auto i = devVpnTesting::UdpVpnServer::Start(std::move(inOptions));
    auto o = devVpnTesting::UdpVpnServer::Start({});
    if (!i || !o) zulErr::Panic("[TunnelServers] cannot start the VPN servers");
    in = std::move(*i);
    out = std::move(*o);
  }

  tevWebView::NewVpnClientRequestFunc Factory() {
    return [this](const tevWebView::VpnRequestInput& input) {
      {
        std::lock_guard l(mu);
        inputs.push_back(input);
      }
      kwVpnCommon::VpnClientRequest r;
      r.Id = input.UserId;
      r.Sk = input.UserSk;
      r.GetInOutChinaServerAddr = input.GetInOutChinaServerAddr;
      r.OnError = input.OnError;
      r.OnStatusChange = [](const kwVpnCommon::VpnClientStatus&) {};
      r.CanConnect = []() -> zulErr::Status { return {}; };
      auto udp = zulNet::NewUdpDialer();
      r.Dialer = [this, udp](std::string_view network, std::string_view address) {
        std::string a(address);
        {
          std::lock_guard l(mu);
          dialed.push_back(a);
        }
        std::string to = a.ends_with(":31004")   ? in->Addr()
                         : a.ends_with(":31005") ? out->Addr()
                                                 : a;
        return udp(network, to);
      };
      r.EstablishTun = [this](int) -> zulErr::Result<zulNet::PacketDevicePtr> {
        std::lock_guard l(mu);
        if (!deviceError.empty()) return zulErr::Fail(deviceError);
        auto d = std::make_shared<kwVpnTesting::PacketDeviceFake>();
        devices.push_back(d);
        return d;
      };
      return r;
    };
  }

  std::vector<tevWebView::VpnRequestInput> Inputs() {
    std::lock_guard l(mu);
    return inputs;
  }
  std::vector<std::string> Dialed() {
    std::lock_guard l(mu);
    return dialed;
  }
  size_t DeviceCount() {
    std::lock_guard l(mu);
    return devices.size();
  }
  std::shared_ptr<kwVpnTesting::PacketDeviceFake> LastDevice() {
    std::lock_guard l(mu);
    return devices.empty() ? nullptr : devices.back();
  }
  void FailDevice(std::string text) {
    std::lock_guard l(mu);
    deviceError = std::move(text);
  }
};

// An analytics collector that records the request target of every hit.
struct Collector {
  std::mutex mu;
  std::vector<std::string> targets;
  zulHttpTesting::Server server{[this](const zulHttpTesting::Received& r) {
    std::lock_guard l(mu);
    targets.push_back(r.Method + " " + r.Target);
    return zulHttpTesting::Answer{200, "ok"};
  }};
  std::string Host() const { return "127.0.0.1:" + std::to_string(server.Port()); }
  std::vector<std::string> Hits() {
    std::lock_guard l(mu);
    return targets;
  }
};

// The window's calls, as a list of texts ("UpdateStatus Connected <error>",
// "RefreshPage", "Exit", "InstallVpnDriver").
struct RecordingWindow {
  std::mutex mu;
  std::vector<std::string> calls;
  // Runs inside InstallVpnDriver (a test may look at the state there).
  std::function<void()> onInstall;

  tevWebView::Shell Shell() {
    tevWebView::Shell s;
    s.UpdateStatus = [this](const tevCommon::UiStatus& st) {
      Add("UpdateStatus " + st.ConnectStatus.String() + (st.LastError.empty() ? "" : " ") +
          st.LastError);
    };
    s.RefreshPage = [this] { Add("RefreshPage"); };
    s.Exit = [this] { Add("Exit"); };
    s.InstallVpnDriver = [this] {
      if (onInstall) onInstall();
      Add("InstallVpnDriver");
    };
    return s;
  }
  void Add(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  void Clear() {
    std::lock_guard l(mu);
    calls.clear();
  }
  bool Has(const std::string& c) {
    auto all = Calls();
    return std::find(all.begin(), all.end(), c) != all.end();
  }
};

// Requests to an application's control server as its pages send them: the
// Host of the server and the page token cookie.
struct PageClient {
  Application& app;
  bool withToken = true;

  std::vector<std::string> Headers() {
    std::vector<std::string> h;
    if (withToken) {
      h.push_back("Cookie: " + app.Runner().TokenCookieName() + "=" + app.Runner().Token());
    }
    return h;
  }
  std::string Host() { return "127.0.0.1:" + std::to_string(app.Port()); }
  zulHttp::ClientResponse One(const std::string& request) {
    auto r = zulHttp::Exchange(Host(), {request});
    if (!r || r->empty()) return {};
    return r->front();
  }
  zulHttp::ClientResponse Get(const std::string& target) {
    return One(zulHttp::GetRequest(target, Host(), Headers()));
  }
  zulHttp::ClientResponse Post(const std::string& target, const std::string& form = "") {
    return One(
        zulHttp::PostRequest(target, Host(), "application/x-www-form-urlencoded", form, Headers()));
  }
};

inline std::string Api(const std::string& method) {
  return "/?n=Velmar.client.tevWebView.WebView." + method;
}

inline bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace tevApplication::testing
