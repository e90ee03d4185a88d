/*
 * A UDP server that decrypts each datagram with one key, parses it as a VPN packet, records it and
 * answers auth, data, keep-alive and close commands. One thread runs the receive loop, while
 * callers on other threads send to known clients. The impl holds the socket, the table of client
 * ids to their latest endpoint, the issue order of ids and every received packet, all under one
 * mutex whose condition variable WaitReceived sleeps on. Start binds and launches the loop; Stop,
 * also run by the destructor, sets a flag, wakes the loop with a datagram to itself, joins it and
 * then closes the socket.
 */
#include "Velmar/kwVpn/kwVpnServer/vpnServer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulRand/zulRand.h"

#ifndef _WIN32
#include <poll.h>
#endif

namespace kwVpnServer {

namespace asio = boost::asio;
using asio::ip::udp;
using kwVpnCommon::VpnPacket;

namespace {

// Copies at most id.size() bytes: a shorter span leaves the remaining bytes zero, a longer one is
// cut.
ClientId toId(std::span<const uint8_t> b) {
  ClientId id{};
  std::copy_n(b.begin(), std::min(b.size(), id.size()), id.begin());
  return id;
}

// Waits up to 100 ms for a datagram, so the task sees a stop within that time
// on every platform (under wine a receive blocked on a socket that is shut
// down is never woken).
bool readableSoon(udp::socket& s) {
#ifdef _WIN32
  WSAPOLLFD f{};
  f.fd = s.native_handle();
  f.events = POLLRDNORM;
  return ::WSAPoll(&f, 1, 100) > 0;
#else
  pollfd f{s.native_handle(), POLLIN, 0};
  // A negative result (a poll error) also counts as not readable, so the loop simply checks the
  // stop flag and polls again.
  return ::poll(&f, 1, 100) > 0;
#endif
}

}  // namespace

struct UdpVpnServer::impl {
  ServerOptions opts;
  zulCrypto::Key key{};
  asio::io_context io;
  udp::socket sock{io};
  udp::endpoint local;
  std::thread task;
  std::atomic<bool> stopping{false};
  std::once_flag stopOnce;
  std::mutex sendMu;  // one sender on the socket at a time

  std::mutex mu;
  std::condition_variable cv;
  // Maps each id to the endpoint of its latest datagram; order keeps ids in the order Auth issued
  // them and is never pruned, so ids erased from clients stay in it.
  std::map<ClientId, udp::endpoint> clients;
  std::vector<ClientId> order;
  // Every parsed packet is appended here, including ones from unknown clients.
  std::vector<Received> received;
  uint32_t seq = 0;
  bool echoKeepAlive = true;

  // Serializes, then encrypts with the server key; a serialization error is returned as a failure
  // and nothing is sent.
  zulErr::Status sendTo(const udp::endpoint& to, const VpnPacket& p) {
    auto bytes = kwVpnCommon::WriteVpnPacketToBytes(p);
    if (!bytes) return zulErr::Fail(bytes.error());
    return sendRawTo(to, zulCrypto::EncryptV3(key, *bytes));
  }

  zulErr::Status sendRawTo(const udp::endpoint& to, std::span<const uint8_t> datagram) {
    std::lock_guard lock(sendMu);
    boost::system::error_code ec;
    sock.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
    if (ec) return zulErr::Fail("[UdpVpnServer.send] " + ec.message());
    return {};
  }

  // A datagram that fails to decrypt or parse is dropped without a reply. The packet is recorded,
  // and the sender's endpoint and the echo setting are read, under mu before any reply is sent, so
  // a WaitReceived caller sees the packet even when the reply fails.
  void serve(std::span<uint8_t> datagram, const udp::endpoint& from) {
    auto plain = zulCrypto::DecryptV3InPlace(key, datagram);
    if (!plain) return;  // not ours: dropped
    auto p = kwVpnCommon::ReadVpnPacketFromBytes(*plain);
    if (!p) return;
    Received r;
    r.cmd = p->Cmd;
    r.clientId = toId(p->ClientId);
    r.seq = p->SendSequenceId;
    r.data.assign(p->Data.begin(), p->Data.end());
    r.id = p->Id;
    r.sk = p->Sk;
    bool known;
    bool echo;
    {
      std::lock_guard lock(mu);
      received.push_back(r);
      auto it = clients.find(r.clientId);
      known = it != clients.end();
      if (known) it->second = from;  // the client may come from a new port
      echo = echoKeepAlive;
      cv.notify_all();
    }
    VpnPacket out;
    out.ClientId = p->ClientId;
    switch (p->Cmd) {
      case kwVpnCommon::CmdAuth: {
        if (opts.authorize) {
          // A returned value means refusal: its text goes back as CmdError and no id is issued.
          if (auto refused = opts.authorize(p->Id, p->Sk)) {
            out.Cmd = kwVpnCommon::CmdError;
            out.ErrorMessage = *refused;
            (void)sendTo(from, out);
            return;
          }
        }
        // The new id comes from crypto-random bytes and is bound to the endpoint the Auth came
        // from.
        ClientId fresh = toId(zulRand::MustCryptoRandBytes(fresh.size()));
        {
          std::lock_guard lock(mu);
          clients[fresh] = from;
          order.push_back(fresh);
        }
        out.Cmd = kwVpnCommon::CmdNewClientId;
        out.NewClientId = fresh;
        (void)sendTo(from, out);
        return;
      }
      case kwVpnCommon::CmdData:
      case kwVpnCommon::CmdKeepAlive:
        // Data or keep-alive from an id not in clients gets a CmdError carrying kClientIdNotFound
        // and is not passed on.
        if (!known) {
          out.Cmd = kwVpnCommon::CmdError;
          out.ErrorMessage = std::string(kClientIdNotFound);
          (void)sendTo(from, out);
          return;
        }
        if (p->Cmd == kwVpnCommon::CmdData) {
          if (opts.onData) opts.onData(r.clientId, p->Data);
        } else if (echo) {
          out.Cmd = kwVpnCommon::CmdKeepAlive;
          out.SendSequenceId = p->SendSequenceId;
          (void)sendTo(from, out);
        }
        return;
      case kwVpnCommon::CmdClose: {
        std::lock_guard lock(mu);
        // Erases the id from clients but not from order; Clients filters it out.
        clients.erase(r.clientId);
        return;
      }
      default:
        return;
    }
  }

  void run() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      // The flag is checked before each wait and again after each receive, so the wake datagram
      // sent by Stop is never served.
      if (stopping.load()) return;
      if (!readableSoon(sock)) continue;
      udp::endpoint from;
      boost::system::error_code ec;
      size_t n = sock.receive_from(asio::buffer(buf), from, 0, ec);  // a datagram is there
      if (stopping.load()) return;
      if (ec) continue;  // an ICMP answer to one of our sends, and the like
      serve(std::span<uint8_t>(buf.data(), n), from);
    }
  }
};

UdpVpnServer::UdpVpnServer(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

UdpVpnServer::~UdpVpnServer() {
  Stop();
}

zulErr::Result<std::unique_ptr<UdpVpnServer>> UdpVpnServer::Start(ServerOptions options) {
  auto p = std::make_unique<impl>();
  p->opts = std::move(options);
  p->key = p->opts.key ? *p->opts.key : kwVpnCommon::GetDefaultKey();
  const std::string& listen = p->opts.listen;
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return zulErr::Fail("[UdpVpnServer.Start] bad address " + listen);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(listen.substr(0, colon), ec);
  if (ec) return zulErr::Fail("[UdpVpnServer.Start] bad address " + listen);
  int port = std::atoi(listen.c_str() + colon + 1);
  udp::endpoint ep(ip, static_cast<uint16_t>(port));
  p->sock.open(ep.protocol(), ec);
  if (!ec) p->sock.bind(ep, ec);
  if (ec) return zulErr::Fail("[UdpVpnServer.Start] listen " + listen + ": " + ec.message());
  // Read back after binding so Addr and Port report the port actually bound, including one the
  // system picked.
  p->local = p->sock.local_endpoint(ec);
  auto* raw = p.get();
  // The thread holds a raw pointer; it stays valid because Stop joins the thread before impl_ can
  // be destroyed.
  p->task = std::thread([raw] { raw->run(); });
  return std::unique_ptr<UdpVpnServer>(new UdpVpnServer(std::move(p)));
}

void UdpVpnServer::Stop() {
  auto& p = *impl_;
  // call_once makes a second Stop, or the destructor after an explicit Stop, do nothing.
  std::call_once(p.stopOnce, [&] {
    p.stopping.store(true);
    // The task's wait ends at once on a datagram of our own (else within its
    // bound).
    boost::system::error_code ec;
    asio::io_context io;
    udp::socket waker(io);
    waker.open(p.local.protocol(), ec);
    auto to = p.local;
    // A datagram cannot be addressed to an unspecified address, so the wake datagram goes to
    // loopback on the bound port.
    if (to.address().is_unspecified()) to.address(asio::ip::address_v4::loopback());
    if (!ec) waker.send_to(asio::buffer("x", 1), to, 0, ec);
    // The join comes before the close so the loop never polls or receives on a closed socket.
    if (p.task.joinable()) p.task.join();
    p.sock.close(ec);
  });
}

std::string UdpVpnServer::Addr() const {
  return impl_->local.address().to_string() + ":" + std::to_string(impl_->local.port());
}

uint16_t UdpVpnServer::Port() const {
  return impl_->local.port();
}

zulErr::Status UdpVpnServer::SendData(const ClientId& to, std::span<const uint8_t> ipPacket) {
  VpnPacket p;
  p.Cmd = kwVpnCommon::CmdData;
  {
    std::lock_guard lock(impl_->mu);
    // Incremented under mu, so concurrent senders get distinct numbers; the first is 1.
    p.SendSequenceId = ++impl_->seq;
  }
  p.Data = ipPacket;
  return SendPacket(to, p);
}

zulErr::Status UdpVpnServer::SendPacket(const ClientId& to, VpnPacket p) {
  udp::endpoint ep;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->clients.find(to);
    if (it == impl_->clients.end()) return zulErr::Fail("[UdpVpnServer.SendPacket] unknown client");
    ep = it->second;
  }
  // An empty ClientId is filled with the target id; a caller-set one is kept.
  if (p.ClientId.empty()) p.ClientId = to;
  return impl_->sendTo(ep, p);
}

zulErr::Status UdpVpnServer::SendRaw(const ClientId& to, std::span<const uint8_t> datagram) {
  udp::endpoint ep;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->clients.find(to);
    if (it == impl_->clients.end()) return zulErr::Fail("[UdpVpnServer.SendRaw] unknown client");
    ep = it->second;
  }
  // The datagram is sent exactly as given, without serialization or encryption.
  return impl_->sendRawTo(ep, datagram);
}

void UdpVpnServer::ForgetClient(const ClientId& id) {
  std::lock_guard lock(impl_->mu);
  impl_->clients.erase(id);
}

void UdpVpnServer::SetEchoKeepAlive(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->echoKeepAlive = on;
}

std::vector<ClientId> UdpVpnServer::Clients() {
  std::lock_guard lock(impl_->mu);
  std::vector<ClientId> out;
  for (auto& id : impl_->order) {
    if (impl_->clients.contains(id)) out.push_back(id);
  }
  return out;
}

std::vector<Received> UdpVpnServer::ReceivedPackets() {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, so the caller may read it while the loop keeps appending.
  return impl_->received;
}

bool UdpVpnServer::WaitReceived(const std::function<bool(const std::vector<Received>&)>& pred,
                                std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  // pred runs with mu held; the result is false when limit passes without pred becoming true.
  return impl_->cv.wait_for(lock, limit, [&] { return pred(impl_->received); });
}

}  // namespace kwVpnServer
