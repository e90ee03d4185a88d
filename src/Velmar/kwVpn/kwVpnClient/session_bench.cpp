// Tunnel session packets per second: IPv4 packets injected into a packet device
// fake travel through the session (routing, envelope, UDP) to a VPN server on
// loopback, which sends each back as data; the session writes it to the device.
// Arguments: packets in flight (1 = strict ping-pong) and IP packet size.
#include <benchmark/benchmark.h>

#include "Velmar/kwVpn/kwVpnClient/clientInterface.h"
#include "Velmar/kwVpn/kwVpnClient/tunnelTestSupport.h"
#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "Velmar/kwVpn/kwVpnTesting/packetDeviceFake.h"
#include "devserver/devVpnTesting/testVpnServer.h"
#include "zul/zulNet/udpConn.h"

namespace {

using namespace kwVpnClient;

// A connected tunnel whose two servers each send every data packet back to the client it came
// from, so each injected packet comes back to the device.
struct echoTunnel {
  std::unique_ptr<devVpnTesting::UdpVpnServer> in, out;
  std::unique_ptr<client> vpn;
  std::shared_ptr<kwVpnTesting::PacketDeviceFake> dev =
      std::make_shared<kwVpnTesting::PacketDeviceFake>();

  static std::unique_ptr<devVpnTesting::UdpVpnServer> echoServer() {
    // The callback needs the server it belongs to, which exists only once Start returns, so it
    // reaches it through this shared holder, filled in right after Start.
    auto holder = std::make_shared<devVpnTesting::UdpVpnServer*>(nullptr);
    devVpnTesting::ServerOptions so;
    so.onData = [holder](const devVpnTesting::ClientId& from, std::span<const uint8_t> ip) {
      (void)(*holder)->SendData(from, ip);
    };
    auto s = devVpnTesting::UdpVpnServer::Start(so).value();
    *holder = s.get();
    return s;
  }

  echoTunnel() {
    kwVpnCommon::DebugLevel = 0;
    in = echoServer();
    out = echoServer();
    vpn = std::make_unique<client>(SessionOptions{});
    VpnClientRequest r;
    r.Id = "bench";
    r.Sk = "bench";
    r.Dialer = zulNet::NewUdpDialer();
    r.EstablishTun = [this](int) -> zulErr::Result<zulNet::PacketDevicePtr> { return dev; };
    r.CanConnect = []() -> zulErr::Status { return {}; };
    r.OnStatusChange = [](const VpnClientStatus&) {};
    r.GetInOutChinaServerAddr = [this]() -> zulErr::Result<std::pair<std::string, std::string>> {
      return std::pair{in->Addr(), out->Addr()};
    };
    vpn->connect(r);
    dev->KeepWritten(false);
  }
};

void BM_SessionEcho(benchmark::State& state) {
  const auto window = static_cast<uint64_t>(state.range(0));
  const auto size = static_cast<size_t>(state.range(1));
  echoTunnel t;
  if (t.vpn->getCurrentStatus().String() != "Connected") {
    state.SkipWithError("tunnel did not connect");
    return;
  }
  // Ip4Packet with protocol 17 adds a 20-byte IPv4 header and an 8-byte UDP header, so the packet
  // is exactly `size` bytes: 100 gives a 72-byte body. The size must be at least 28.
  std::vector<uint8_t> body(size - 28, 0x5a);
  auto packet = testing::Ip4Packet(17, {9, 9, 9, 9}, 443, body);
  // Starts from the writes already counted, so each round waits only for the echoes of its own
  // window.
  uint64_t target = t.dev->WrittenCount();
  for (auto _ : state) {
    for (uint64_t i = 0; i < window; ++i) t.dev->Inject(packet);
    target += window;
    // An echo still missing after 10 seconds marks the run as failed instead of hanging it.
    if (!t.dev->WaitWritten(target, std::chrono::seconds(10))) {
      state.SkipWithError("packets lost");
      break;
    }
  }
  // Packets counted are iterations times window: 1000 rounds of 32 give 32000. Bytes are that
  // count times the packet size.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * window));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * window * packet.size()));
}
// Four runs, windows 1 and 32 each with 100 and 1400 bytes. Real time is used because the work
// happens on the session's and servers' threads.
BENCHMARK(BM_SessionEcho)
    ->ArgsProduct({{1, 32}, {100, 1400}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
