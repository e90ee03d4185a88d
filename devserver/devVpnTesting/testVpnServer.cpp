/*
 * Wraps devVpnCore's UDP server for tests. Start adapts the test options to the core's and hooks
 * the core's Observe callback so that every decoded packet is recorded into impl. The remaining
 * methods forward to the server or its core. Recorded packets live under mu, and each new one
 * wakes WaitReceived through cv.
 */
#include "devserver/devVpnTesting/testVpnServer.h"

#include <condition_variable>
#include <mutex>

namespace devVpnTesting {

struct UdpVpnServer::impl {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Received> received;
  std::unique_ptr<devVpnCore::UdpVpnServer> server;

  void record(const kwVpnCommon::VpnPacket& p) {
    Received r;
    r.cmd = p.Cmd;
    // Copies at most the fixed id size, so a short or long ClientId in a received packet cannot
    // overrun; bytes it lacks stay zero.
    std::copy_n(p.ClientId.begin(), std::min(p.ClientId.size(), r.clientId.size()),
                r.clientId.begin());
    r.seq = p.SendSequenceId;
    r.data.assign(p.Data.begin(), p.Data.end());
    r.id = p.Id;
    r.sk = p.Sk;
    std::lock_guard lock(mu);
    received.push_back(std::move(r));
    // notify_all wakes every WaitReceived so that each one re-checks its predicate against the
    // grown list.
    cv.notify_all();
  }
};

UdpVpnServer::UdpVpnServer(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

UdpVpnServer::~UdpVpnServer() {
  Stop();
}

zulErr::Result<std::unique_ptr<UdpVpnServer>> UdpVpnServer::Start(ServerOptions options) {
  auto p = std::make_unique<impl>();
  devVpnCore::ServerOptions so;
  so.Listen = options.listen;
  so.Core.Key = options.key;
  if (options.authorize) {
    so.Core.Authorize = [authorize = options.authorize](
                            const std::string& id,
                            const std::string& sk) -> zulErr::Result<devVpnCore::Grant> {
      // The test's optional text becomes a failed Result; on acceptance the user id itself is
      // passed on as the Grant's first field.
      if (auto refused = authorize(id, sk)) return zulErr::Fail(*refused);
      return devVpnCore::Grant{id, std::nullopt};
    };
  }
  // The impl lives on the heap and keeps its address when moved into the wrapper. The destructor
  // stops the server before impl_ is freed, so raw stays valid while Observe can run.
  auto* raw = p.get();
  so.Core.Observe = [raw](const kwVpnCommon::VpnPacket& pk, const devVpnCore::Peer&) {
    raw->record(pk);
  };
  so.OnData = std::move(options.onData);
  auto s = devVpnCore::UdpVpnServer::Start(std::move(so));
  if (!s) return zulErr::Fail(s.error());
  p->server = std::move(*s);
  return std::unique_ptr<UdpVpnServer>(new UdpVpnServer(std::move(p)));
}

void UdpVpnServer::Stop() {
  impl_->server->Stop();
}

std::string UdpVpnServer::Addr() const {
  return impl_->server->Addr();
}

uint16_t UdpVpnServer::Port() const {
  return impl_->server->Port();
}

zulErr::Status UdpVpnServer::SendData(const ClientId& to, std::span<const uint8_t> ipPacket) {
  return impl_->server->GetCore().SendData(to, ipPacket);
}

zulErr::Status UdpVpnServer::SendPacket(const ClientId& to, kwVpnCommon::VpnPacket p) {
  return impl_->server->GetCore().SendPacket(to, std::move(p));
}

zulErr::Status UdpVpnServer::SendRaw(const ClientId& to, std::span<const uint8_t> datagram) {
  return impl_->server->GetCore().SendRaw(to, datagram);
}

void UdpVpnServer::ForgetClient(const ClientId& id) {
  impl_->server->GetCore().ForgetClient(id);
}

void UdpVpnServer::SetEchoKeepAlive(bool on) {
  impl_->server->GetCore().SetEchoKeepAlive(on);
}

std::vector<ClientId> UdpVpnServer::Clients() {
  return impl_->server->GetCore().Clients();
}

std::vector<Received> UdpVpnServer::ReceivedPackets() {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

bool UdpVpnServer::WaitReceived(const std::function<bool(const std::vector<Received>&)>& pred,
                                std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  // pred runs with mu held, so it must not call ReceivedPackets or WaitReceived, because the mutex
  // is not recursive. The result is pred's last value, which is false on timeout.
  return impl_->cv.wait_for(lock, limit, [&] { return pred(impl_->received); });
}

}  // namespace devVpnTesting
