// The VPN server that the tunnel client's tests talk to: the real protocol
// core on a loopback UDP port, without a device, keeping a record of every
// packet it received. It answers authentication with a new client id (or the
// refusal text that `authorize` gives), echoes keep-alives (unless told not
// to), forgets a client on its close packet and answers packets of unknown
// ids with "Client Id Not Found". Data packets of known clients go to
// `onData`; the test sends data (or any packet) back with SendData /
// SendPacket.
//
// Threads: the server's receiving task records; every call may come from any
// thread, also from inside onData.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devserver/devVpnCore/udpVpnServer.h"

namespace devVpnTesting {

using devVpnCore::ClientId;
using devVpnCore::kClientIdNotFound;

struct ServerOptions {
  // "ip:port"; port 0 picks a free one.
  std::string listen = "127.0.0.1:0";
  // The tunnel key; the built-in one when empty.
  std::optional<zulCrypto::Key> key;
  // (user id, secret) -> nullopt to accept, or the error text to answer with
  // (for example "SessionIdNotExist"). Accepts everyone when absent.
  std::function<std::optional<std::string>(const std::string& id, const std::string& sk)> authorize;
  // Every data packet of a known client, on the receiving task.
  std::function<void(const ClientId& from, std::span<const uint8_t> ipPacket)> onData;
};

// One datagram as the server received it (decoded fields copied out).
struct Received {
  uint8_t cmd = 0;
  ClientId clientId{};
  uint32_t seq = 0;
  std::vector<uint8_t> data;
  std::string id;
  std::string sk;
};

class UdpVpnServer {
 public:
  static zulErr::Result<std::unique_ptr<UdpVpnServer>> Start(ServerOptions options);
  ~UdpVpnServer();
  UdpVpnServer(const UdpVpnServer&) = delete;
  UdpVpnServer& operator=(const UdpVpnServer&) = delete;

  void Stop();
  std::string Addr() const;
  uint16_t Port() const;

  // A data packet to the client with the session's next sequence id.
  zulErr::Status SendData(const ClientId& to, std::span<const uint8_t> ipPacket);
  // Any packet to the client's last address; its ClientId is `to` unless set.
  zulErr::Status SendPacket(const ClientId& to, kwVpnCommon::VpnPacket p);
  // `datagram` as it is (not sealed) to the client's last address: what a
  // stray or damaged datagram from the server's address looks like.
  zulErr::Status SendRaw(const ClientId& to, std::span<const uint8_t> datagram);
  // Drops the client (its next packet gets "Client Id Not Found").
  void ForgetClient(const ClientId& id);
  void SetEchoKeepAlive(bool on);
  // Client ids given out and still known, in the order given.
  std::vector<ClientId> Clients();
  std::vector<Received> ReceivedPackets();
  // Waits (real time) until pred holds for the received packets; the limit
  // only bounds a failing wait, so it is generous for loaded machines.
  bool WaitReceived(const std::function<bool(const std::vector<Received>&)>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  struct impl;
  explicit UdpVpnServer(std::unique_ptr<impl> p);
  std::unique_ptr<impl> impl_;
};

}  // namespace devVpnTesting
