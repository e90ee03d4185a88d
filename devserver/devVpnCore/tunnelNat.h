// Every client's tunnel device has the same address (172.21.0.1), so a server
// that hands its clients' packets to a kernel device gives each session an
// address of its own from a pool, and rewrites packets on the way through:
// towards the device the source 172.21.0.1 becomes the session's address,
// towards the client the session's address becomes 172.21.0.1 again. The
// kernel behind the device then forwards and masquerades as for any host.
//
// An ICMP error carries the head of the packet it is about; that embedded
// header names the client's address too (as the destination in errors the
// client sends, as the source in errors it receives), so it is rewritten as
// well, or the far end's and the client's stacks could not match the error
// to its flow (path MTU discovery needs "fragmentation needed" to arrive).
//
// AddressPool is not locked: its owner serialises it. The rewrite functions
// work on one packet and keep no state.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "Velmar/kwVpn/kwVpnPacket/packetIp.h"
#include "zul/zulErr/zulErr.h"

namespace devVpnCore {

using kwVpnPacket::Ip4;

struct PoolConfig {
  Ip4 Network{172, 21, 0, 0};
  int PrefixLen = 16;
  // The server device's own address inside the network; packets to it reach
  // the server's own stack (the tunnel's peer address, as the client sees it).
  Ip4 ServerAddr = kwVpnCommon::ServerIp;
};

// "pool 172.21.0.0/16" style text for logs.
std::string PoolString(const PoolConfig& c);

class AddressPool {
 public:
  // Prefix lengths 16 to 29; the server address must lie inside.
  static zulErr::Result<AddressPool> Make(const PoolConfig& config);

  // A free address (as an index into the network), the one free the longest
  // first: an address given back is handed out again last, so late answers
  // to a finished session's flows do not reach a new session. nullopt when
  // every address is taken.
  std::optional<uint32_t> Take();
  void Give(uint32_t index);
  Ip4 Address(uint32_t index) const;
  // The index of an address inside the network; nullopt outside it.
  std::optional<uint32_t> IndexOf(std::span<const uint8_t> ip) const;
  bool Contains(std::span<const uint8_t> ip) const { return IndexOf(ip).has_value(); }
  const Ip4& ServerAddr() const { return config_.ServerAddr; }
  // Number of indexes of the network (taken, free and reserved).
  uint32_t Span() const { return span_; }
  size_t Free() const { return free_.size(); }

 private:
  PoolConfig config_;
  uint32_t base_ = 0;  // network address, host order
  uint32_t span_ = 0;
  std::deque<uint32_t> free_;
};

// Client to device: source ClientIp -> `session` (and the embedded
// destination of an ICMP error the client sends).
void RewriteToDevice(kwVpnPacket::IpPacket& p, const Ip4& session);
// Device to client: destination -> ClientIp (and the embedded source of an
// ICMP error about a packet the session sent).
void RewriteToClient(kwVpnPacket::IpPacket& p);

}  // namespace devVpnCore
