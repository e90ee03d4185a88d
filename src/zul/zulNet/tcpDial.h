// Outgoing TCP connections over real sockets, the plain dialer of the TCP
// direct-out relay (a platform dialer that keeps its sockets out of the tunnel's
// routes wraps the same code through BeforeConnect).
//
// A connection is a byte stream: Read returns what has arrived (at most the
// buffer), "EOF" once the peer has ended its stream; Write returns only when
// every byte is written. Read and Write may run at the same time on different
// threads; Close wakes both, and they (and every later call) fail with "use of
// closed network connection". Error texts read like
// "dial tcp 127.0.0.1:9: connect: connection refused" and
// "read tcp 127.0.0.1:40000->127.0.0.1:9: connection reset by peer".
// Deadlines are not supported on these connections (the relay uses none).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "zul/zulNet/conn.h"

namespace zulNet {

struct TcpDialOptions {
  // Called on the opened socket before it connects (to bind it to an interface
  // or mark it); its error ends the dial. Receives the native socket handle.
  std::function<zulErr::Status(intptr_t nativeSocket, bool ipv6)> BeforeConnect;
};

// Dials network "tcp" (or "tcp4"/"tcp6") to "host:port" ("[v6]:port" for IPv6).
zulErr::Result<ConnPtr> DialTcp(std::string_view network, std::string_view address,
                                const TcpDialOptions& options = {});

// DialTcp with the given options as a Dialer.
Dialer NewTcpDialer(TcpDialOptions options = {});

}  // namespace zulNet
