// A VPN server on one UDP port: the protocol core (vpnCore.h) with its socket,
// its device and its tasks. One receiving task serves the port, one device
// task (when a device is given) reads the device and sends its packets to the
// clients, one housekeeping task expires sessions and hands counted traffic
// over about once a second.
//
// Without a device, clients' IP packets go to OnData as they came (the tunnel
// client's tests use that); with one, they are rewritten to their session's
// pool address and written to it, and what the device answers goes back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "devserver/devVpnCore/vpnCore.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/conn.h"

namespace devVpnCore {

struct ServerOptions {
  // "ip:port" ("[v6]:port"); port 0 picks a free one.
  std::string Listen = "127.0.0.1:0";
  Options Core;
  // The server's device; Core.Pool must be set with it. The server closes it
  // when it stops.
  zulNet::PacketDevicePtr Device;
  // Without a device: every data packet of a session, on the receiving task.
  std::function<void(const ClientId& from, std::span<const uint8_t> ipPacket)> OnData;
};

class UdpVpnServer {
 public:
  static zulErr::Result<std::unique_ptr<UdpVpnServer>> Start(ServerOptions options);
  ~UdpVpnServer();
  UdpVpnServer(const UdpVpnServer&) = delete;
  UdpVpnServer& operator=(const UdpVpnServer&) = delete;

  // Ends the tasks, closes the port and the device, and hands the last
  // counted traffic over; runs once.
  void Stop();
  // "127.0.0.1:port".
  std::string Addr() const;
  uint16_t Port() const;
  Core& GetCore();

 private:
  struct impl;
  explicit UdpVpnServer(std::unique_ptr<impl> p);
  std::unique_ptr<impl> impl_;
};

}  // namespace devVpnCore
