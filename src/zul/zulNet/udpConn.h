// Plain UDP connections over real sockets: the dialer of the tunnel's server
// links (the encrypted transport wraps these).
//
// A connection is one connected datagram socket. Read and Write may run at the
// same time on different threads; deadlines bound each call; Close wakes a
// blocked Read, which then fails with "use of closed network connection". Error
// texts read like "read udp 127.0.0.1:40000->127.0.0.1:31004: i/o timeout"; an
// ICMP port-unreachable answer to an earlier datagram fails the next call with
// "connection refused" (also on Windows, which reports it as a reset).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "zul/zulNet/conn.h"

namespace zulNet {

struct UdpDialOptions {
  // "ip:port" the socket is bound to before it connects; empty: the system
  // picks the local address when it connects.
  std::string LocalAddr;
  // Called on the opened socket before it connects (for example to bind it to
  // an interface or mark it so the tunnel's routes leave it outside); its error
  // ends the dial. Receives the native socket handle.
  std::function<zulErr::Status(intptr_t nativeSocket, bool ipv6)> BeforeConnect;
};

// Dials network "udp" (or "udp4"/"udp6") to "host:port" ("[v6]:port" for IPv6).
// Errors: "dial tcp: unknown network tcp", "dial udp 127.0.0.1: missing port in
// address", "dial udp nohost.invalid:1: <lookup failure>".
zulErr::Result<ConnPtr> DialUdp(std::string_view network, std::string_view address,
                                const UdpDialOptions& options = {});

// DialUdp with the given options as a Dialer.
Dialer NewUdpDialer(UdpDialOptions options = {});

}  // namespace zulNet
