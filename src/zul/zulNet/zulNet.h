// Small network helpers shared by the tunnel, the pages and the route code:
// IP addresses and networks, the private-address test, "host:port" texts, the
// texts that classify socket errors, and the human-readable byte count. The
// sockets themselves are in socket.h, udpConn.h and tcpDial.h.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zul/zulErr/zulErr.h"

namespace zulNet {

// An IP address: 4 bytes (IPv4) or 16 bytes (IPv6, possibly IPv4-mapped).
class IP {
 public:
  IP() = default;
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP FromV4(uint32_t hostOrder);
  static IP V6(const std::array<uint8_t, 16>& bytes);
  // Dotted quad or IPv6 text; nullopt when it is neither.
  static std::optional<IP> Parse(std::string_view text);

  bool Empty() const { return len_ == 0; }
  size_t Len() const { return len_; }
  const uint8_t* Bytes() const { return bytes_.data(); }
  // The IPv4 form (4 bytes) of a 4-byte or IPv4-mapped address.
  std::optional<IP> To4() const;
  // The 16-byte form (IPv4 addresses IPv4-mapped).
  IP To16() const;
  // The IPv4 address as a host-order number; the address must have an IPv4 form.
  uint32_t V4Uint() const;
  std::string String() const;
  bool operator==(const IP& other) const;

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t len_ = 0;
};

// An IP network: an address and a mask of the same length.
struct IPNet {
  IP ip;
  IP mask;
  bool Contains(const IP& addr) const;
  std::string String() const;  // "10.0.0.0/8"; "ip/mask-bytes" for a non-prefix mask
};

// CIDR text ("1.2.3.4/24", "fc00::/7"); the address is the network address
// (host bits cleared). Errors: "invalid CIDR address: <text>".
zulErr::Result<IPNet> ParseCIDR(std::string_view text);
IPNet MustParseCIDR(std::string_view text);

// Leading one bits of a prefix mask; -1 when the mask is not a prefix mask.
int IPMaskGetOnes(const IP& mask);
int IPNetGetOnes(const IPNet& net);
// True when the mask is absent or not a prefix mask.
bool IPNetIsZero(const IPNet& net);

// True for loopback, private, link-local, "this network", the benchmark range
// 198.18.0.0/15 and their IPv6 counterparts.
bool IsPrivateNetwork(const IP& ip);
bool IsPrivateNetworkV4(uint32_t hostOrder);

// Socket errors are told apart by their texts, which keep the usual English
// wording: "connection refused", "use of closed network connection", ...
inline constexpr std::string_view kEOF = "EOF";
inline constexpr std::string_view kClosedPipe = "io: read/write on closed pipe";
inline constexpr std::string_view kUseOfClosed = "use of closed network connection";
inline constexpr std::string_view kIoTimeout = "i/o timeout";
inline constexpr std::string_view kConnectionRefused = "connection refused";
inline constexpr std::string_view kNetworkUnreachable = "network is unreachable";
inline constexpr std::string_view kBadFileDescriptor = "bad file descriptor";
inline constexpr std::string_view kNotConnected = "socket is not connected";
inline constexpr std::string_view kNoRouteToHost = "no route to host";
inline constexpr std::string_view kHostIsDown = "host is down";
inline constexpr std::string_view kNetworkIsDown = "network is down";

bool IsSocketCloseError(const zulErr::Error& e);
bool IsUseOfClosedNetworkConnection(const zulErr::Error& e);
bool IsBadFileDescripter(const zulErr::Error& e);
bool IsConnectionRefused(const zulErr::Error& e);
bool IsNetworkIsUnreachable(const zulErr::Error& e);
bool IsIoTimeout(const zulErr::Error& e);
// The way to a host is down for now: no route to it, the host down, or the
// local network down (what an ICMP message or a lost link reports).
bool IsHostOrNetworkDown(const zulErr::Error& e);

// The same tests on a result: false when there is no error.
template <class T>
bool IsSocketCloseError(const zulErr::Result<T>& r) {
  return !r && IsSocketCloseError(r.error());
}
template <class T>
bool IsUseOfClosedNetworkConnection(const zulErr::Result<T>& r) {
  return !r && IsUseOfClosedNetworkConnection(r.error());
}
template <class T>
bool IsBadFileDescripter(const zulErr::Result<T>& r) {
  return !r && IsBadFileDescripter(r.error());
}
template <class T>
bool IsConnectionRefused(const zulErr::Result<T>& r) {
  return !r && IsConnectionRefused(r.error());
}
template <class T>
bool IsNetworkIsUnreachable(const zulErr::Result<T>& r) {
  return !r && IsNetworkIsUnreachable(r.error());
}
template <class T>
bool IsIoTimeout(const zulErr::Result<T>& r) {
  return !r && IsIoTimeout(r.error());
}

// The usual lower-case text of a socket error code, the same on Linux and
// Windows: connection_refused -> "connection refused", timed_out -> "i/o timeout",
// operation_canceled -> "use of closed network connection", and so on; any
// other code gives its system message, lower-case, without a closing full stop.
// One table for every socket of the program (Asio's error codes convert).
std::string SocketErrorText(std::error_code ec);
// An error "<op>: <SocketErrorText>", e.g. "read udp: connection refused".
zulErr::Error SocketError(std::string_view op, std::error_code ec);

// A host and a port, as "host:port" texts name them.
struct HostPort {
  std::string Host;  // without the brackets of an IPv6 address
  uint16_t Port = 0;
};

// Splits "host:port", "[v6]:port" (a zone too: "[fe80::1%eth0]:port") or
// ":port". The port is a decimal number from 0 to 65535; an empty one is 0, as
// a listener takes it. Errors read "address <text>: <reason>", the reason one
// of "missing port in address", "too many colons in address", "missing ']' in
// address", "unexpected '[' in address", "unexpected ']' in address" and
// "invalid port" (see ParseHostPort).
zulErr::Result<HostPort> SplitHostPort(std::string_view hostport);
// The same split with the reason alone as the error, for callers that word the
// error themselves ("dial tcp 127.0.0.1:99999: invalid port").
std::expected<HostPort, std::string_view> ParseHostPort(std::string_view hostport);
// The host part of a URL: "host", "host:port", "[v6]" or "[v6]:port"; an absent
// or empty port is defaultPort. Errors as SplitHostPort.
zulErr::Result<HostPort> SplitHostOptionalPort(std::string_view hostport, uint16_t defaultPort);
// "host:port", the host in brackets when it holds a colon (IPv6): the text of an
// endpoint everywhere (connection addresses, listeners, logs).
std::string JoinHostPort(std::string_view host, uint16_t port);

// Human-readable byte count: "1000 B", "0.98 KB", "1.43 MB", "-2.00 KB".
std::string SizeString(int64_t n);

}  // namespace zulNet
