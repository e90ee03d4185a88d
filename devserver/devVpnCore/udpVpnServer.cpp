/*
 * Runs the protocol Core on one UDP socket with up to three threads. One thread runs the
 * io_context, whose receive callback hands each datagram to Core::HandleDatagram and then re-arms
 * itself. An optional thread reads the device in a loop and hands each packet to
 * Core::HandleDevicePacket, and a third calls Core::Tick about once a second. Core sends through
 * impl::send, which all three threads can reach, so sendMu serializes every send on the shared
 * socket. Start builds impl, wires Core's Deliver to the device or to OnData, opens and binds the
 * socket, then starts the threads; Stop tears them down in a fixed order, once.
 */
#include "devserver/devVpnCore/udpVpnServer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "zul/zulLog/zulLog.h"

namespace devVpnCore {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Converts an asio endpoint to a Peer by copying its four or sixteen address bytes and its port.
Peer peerOf(const udp::endpoint& e) {
  Peer p;
  if (e.address().is_v4()) {
    auto b = e.address().to_v4().to_bytes();
    p.Ip = zulNet::IP::V4(b[0], b[1], b[2], b[3]);
  } else {
    p.Ip = zulNet::IP::V6(e.address().to_v6().to_bytes());
  }
  p.Port = e.port();
  return p;
}

// Reverse of peerOf: an address that converts to four bytes and has length 4 becomes a v4
// endpoint; any other goes out through its 16-byte form as a v6 endpoint.
udp::endpoint endpointOf(const Peer& p) {
  if (auto v4 = p.Ip.To4(); v4 && p.Ip.Len() == 4) {
    return udp::endpoint(asio::ip::address_v4(v4->V4Uint()), p.Port);
  }
  asio::ip::address_v6::bytes_type b;
  std::copy_n(p.Ip.To16().Bytes(), 16, b.begin());
  return udp::endpoint(asio::ip::address_v6(b), p.Port);
}

// The host must be a literal IP, so a name such as "nohost" fails here with "bad address". Port
// and format errors carry SplitHostPort's own message instead, which Start then prefixes.
zulErr::Result<udp::endpoint> parseListen(const std::string& listen) {
  auto hp = zulNet::SplitHostPort(listen);
  if (!hp) return zulErr::Fail(hp.error());
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->Host, ec);
  if (ec) return zulErr::Fail("bad address " + listen);
  return udp::endpoint(ip, hp->Port);
}

std::string textOf(const udp::endpoint& e) {
  return zulNet::JoinHostPort(e.address().to_string(), e.port());
}

}  // namespace

// State shared by the server's threads, which all hold a raw pointer to it; Stop joins every
// thread before the server and this object go away.
struct UdpVpnServer::impl {
  ServerOptions opts;
  std::unique_ptr<Core> core;
  asio::io_context io;
  udp::socket sock{io};
  udp::endpoint local;
  std::mutex sendMu;  // the socket object is shared by the three tasks that send
  // Sized like a device frame (kMaxIpPacket plus kFrontRoom and kBackRoom); only the receiving
  // thread's callback reads it and `from`.
  std::vector<uint8_t> rbuf = std::vector<uint8_t>(kMaxIpPacket + kFrontRoom + kBackRoom);
  udp::endpoint from;
  std::jthread receiver, deviceReader, housekeeper;
  std::atomic<bool> stopping{false};
  std::once_flag stopOnce;

  // Core's only path to the network; returns false on any socket error, including a datagram
  // refused by the non-blocking socket, and Core counts that as a send error.
  bool send(const Peer& to, std::span<const uint8_t> datagram) {
    boost::system::error_code ec;
    std::lock_guard lock(sendMu);
    sock.send_to(asio::buffer(datagram.data(), datagram.size()), endpointOf(to), 0, ec);
    return !ec;
  }

  // Keeps exactly one receive outstanding: each completion re-arms it. Core runs synchronously
  // inside the callback, so rbuf is not refilled until HandleDatagram returns.
  void receiveNext() {
    sock.async_receive_from(asio::buffer(rbuf), from,
                            [this](const boost::system::error_code& ec, size_t n) {
                              // Once Stop has begun, the callback returns without re-arming, which
                              // ends the receive loop.
                              if (stopping.load() || ec == asio::error::operation_aborted) return;
                              // Other errors (an ICMP answer to an earlier send
                              // on Windows, and the like) concern no datagram.
                              if (!ec)
                                core->HandleDatagram(std::span(rbuf.data(), n), peerOf(from));
                              receiveNext();
                            });
  }

  // Reads each packet at offset kFrontRoom, so Core can write the envelope header and seal the
  // frame in place around it without copying.
  void readDevice() {
    std::vector<uint8_t> frame(kFrontRoom + kMaxIpPacket + kBackRoom);
    bool told = false;
    while (!stopping.load()) {
      auto n = opts.Device->Read(std::span(frame).subspan(kFrontRoom, kMaxIpPacket));
      if (!n) {
        // A read that fails because Stop closed the device ends the loop without logging.
        if (stopping.load()) return;
        // Only the first failure is logged, so a device that keeps failing does not flood the log;
        // retries are paced 10 ms apart.
        if (!told) zulLog::Log("devserver", "[devVpnCore] device read fail", n.error());
        told = true;
        // A closed descriptor or socket cannot recover, so the thread exits instead of retrying
        // forever.
        if (zulNet::IsBadFileDescripter(n.error()) || zulNet::IsSocketCloseError(n.error())) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // The span handed over covers the front room, the n packet bytes and the back room; for
      // example, n = 60 gives kFrontRoom + 60 + kBackRoom bytes.
      core->HandleDevicePacket(std::span(frame).first(kFrontRoom + *n + kBackRoom));
    }
  }
};

UdpVpnServer::UdpVpnServer(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

UdpVpnServer::~UdpVpnServer() {
  Stop();
}

// Checks every setting before anything opens. A device without a pool, a bad listen address, a
// Core that fails to build or a socket error each return an error prefixed "[UdpVpnServer.Start]".
zulErr::Result<std::unique_ptr<UdpVpnServer>> UdpVpnServer::Start(ServerOptions options) {
  auto p = std::make_unique<impl>();
  p->opts = std::move(options);
  if (p->opts.Device && !p->opts.Core.Pool) {
    return zulErr::Fail("[UdpVpnServer.Start] a device needs an address pool");
  }
  auto ep = parseListen(p->opts.Listen);
  if (!ep) return zulErr::Fail("[UdpVpnServer.Start] " + ep.error().Message());
  // The callbacks capture this pointer, not p: p is moved into the server at the end, but the heap
  // object it owns stays where it is.
  auto* raw = p.get();
  Options core = p->opts.Core;
  // Data goes to the device when there is one, otherwise to OnData; with neither, any Deliver
  // already set in Options.Core is kept.
  if (p->opts.Device) {
    core.Deliver = [raw](const ClientId&, std::span<const uint8_t> ip) -> zulErr::Status {
      auto n = raw->opts.Device->Write(ip);
      if (!n) return zulErr::Fail(n.error());
      return {};
    };
  } else if (p->opts.OnData) {
    core.Deliver = [raw](const ClientId& from, std::span<const uint8_t> ip) -> zulErr::Status {
      raw->opts.OnData(from, ip);
      return {};
    };
  }
  auto made = Core::Make(std::move(core), [raw](const Peer& to, std::span<const uint8_t> d) {
    return raw->send(to, d);
  });
  if (!made) return zulErr::Fail("[UdpVpnServer.Start] " + made.error().Message());
  p->core = std::move(*made);

  boost::system::error_code ec;
  p->sock.open(ep->protocol(), ec);
  if (!ec) p->sock.bind(*ep, ec);
  // Sends never wait: a datagram the socket cannot take now is dropped (and
  // counted), as the network would. Set before any task runs, so no task
  // changes the socket's mode later.
  if (!ec) p->sock.non_blocking(true, ec);
  // Room for bursts of a fast tunnel (the system may grant less).
  if (!ec) {
    boost::system::error_code ignored;
    // Errors from the buffer sizes are ignored, so a smaller grant from the system does not stop
    // the server.
    p->sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
    p->sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
  }
  if (ec)
    return zulErr::Fail("[UdpVpnServer.Start] listen " + p->opts.Listen + ": " + ec.message());
  // Read back so that a request for port 0 reports the port the system actually picked.
  p->local = p->sock.local_endpoint(ec);

  // Armed before run() starts; io_context::run returns at once when it has no pending work.
  p->receiveNext();
  p->receiver = std::jthread([raw] { raw->io.run(); });
  if (p->opts.Device) p->deviceReader = std::jthread([raw] { raw->readDevice(); });
  // Uses the configured clock when one is set. SleepFor gets the jthread's stop token, and the
  // loop ends as soon as it returns false.
  p->housekeeper = std::jthread([raw](std::stop_token st) {
    auto& clock = raw->opts.Core.Clock ? *raw->opts.Core.Clock : kwVpnCommon::SystemClock();
    while (clock.SleepFor(std::chrono::seconds(1), st)) raw->core->Tick();
  });
  zulLog::Log("devserver", "[devVpnCore] listening",
              raw->local.address().to_string() + ":" + std::to_string(raw->local.port()),
              p->opts.Core.Pool ? PoolString(*p->opts.Core.Pool) : std::string("no device"));
  return std::unique_ptr<UdpVpnServer>(new UdpVpnServer(std::move(p)));
}

// The order matters. The housekeeper is joined first, so no Tick runs during teardown. io.stop and
// the receiver join end the receive loop. Closing the device unblocks the reader's Read before
// that thread is joined. The socket closes only after every sending thread is gone, and the final
// count hands over bytes gathered since the last Tick.
void UdpVpnServer::Stop() {
  auto& p = *impl_;
  std::call_once(p.stopOnce, [&] {
    p.stopping.store(true);
    p.housekeeper = {};  // requests stop and joins
    p.io.stop();
    p.receiver = {};
    if (p.opts.Device) (void)p.opts.Device->Close();
    p.deviceReader = {};
    boost::system::error_code ec;
    p.sock.close(ec);
    p.core->CountTrafficNow();
    auto s = p.core->GetStats();
    zulLog::Log("devserver", "[devVpnCore] stopped", Addr(), "datagrams", s.Datagrams,
                "badEnvelope", s.BadEnvelope, "badPacket", s.BadPacket, "unknownClient",
                s.UnknownClient, "badIpPacket", s.BadIpPacket, "blocked", s.Blocked);
  });
}

std::string UdpVpnServer::Addr() const {
  return textOf(impl_->local);
}

uint16_t UdpVpnServer::Port() const {
  return impl_->local.port();
}

Core& UdpVpnServer::GetCore() {
  return *impl_->core;
}

}  // namespace devVpnCore
