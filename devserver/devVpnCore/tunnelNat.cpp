/*
 * Implements the per-session address pool and the address rewrite that let many clients, all using
 * one tunnel address, share a single kernel device. AddressPool maps the network to host-order
 * indexes: Make reserves the network, broadcast, server and client indexes, Take and Give cycle
 * the rest through a first-in, first-out queue, and Address and IndexOf convert between index and
 * address. RewriteToDevice and RewriteToClient swap the client address for the session address in
 * the outer header. rewriteQuoted repeats the swap inside the header quoted by an ICMP error and
 * patches both checksums incrementally.
 */
#include "devserver/devVpnCore/tunnelNat.h"

#include "zul/zulBinary/zulBinary.h"

#include <cstring>

namespace devVpnCore {

namespace {

uint32_t hostOrder(std::span<const uint8_t> ip) {
  return zulBinary::Uint32BE(ip.data());
}

Ip4 ip4Of(uint32_t v) {
  return Ip4{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

uint16_t get16(std::span<const uint8_t> b, size_t off) {
  return uint16_t(b[off] << 8 | b[off + 1]);
}

void put16(std::span<uint8_t> b, size_t off, uint16_t v) {
  b[off] = uint8_t(v >> 8);
  b[off + 1] = uint8_t(v);
}

// ICMP messages that quote the packet they are about.
bool isIcmpError(uint8_t type) {
  return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

// In an ICMP error quoting an IPv4 header, replaces the quoted address at
// `addrOffset` (12 source, 16 destination) when it is `from`, keeping the
// quoted header's checksum and the ICMP checksum (which covers the quote)
// right.
void rewriteQuoted(kwVpnPacket::IpPacket& p, size_t addrOffset, const Ip4& from, const Ip4& to) {
  if (!p.IsIpv4() || !p.IsICMP() || !isIcmpError(p.ICMPGetType())) return;
  // b views the packet's own bytes, so the edits below change p in place.
  auto b = p.SerializeToBuf();
  const size_t icmp = p.GetIpHeaderLen();
  // The quoted header begins after the 8-byte ICMP header.
  const size_t inner = icmp + 8;
  // A full 20-byte quoted header of version 4 must be present; otherwise the packet is left as it
  // is.
  if (b.size() < inner + 20 || (b[inner] >> 4) != 4) return;
  const size_t at = inner + addrOffset;
  if (std::memcmp(&b[at], from.data(), 4) != 0) return;
  const uint16_t oldInnerSum = get16(b, inner + 10);
  std::memcpy(&b[at], to.data(), 4);
  // The 4-byte swap is folded into the quoted header's checksum without summing the header again.
  const uint16_t newInnerSum = kwVpnPacket::ChecksumReplace(oldInnerSum, from, to);
  put16(b, inner + 10, newInnerSum);
  uint16_t icmpSum = get16(b, icmp + 2);
  icmpSum = kwVpnPacket::ChecksumReplace(icmpSum, from, to);
  const uint8_t oldSumBytes[2] = {uint8_t(oldInnerSum >> 8), uint8_t(oldInnerSum)};
  const uint8_t newSumBytes[2] = {uint8_t(newInnerSum >> 8), uint8_t(newInnerSum)};
  // The ICMP checksum covers the quote, so it absorbs two changes: the address bytes and the
  // quoted checksum field that just changed.
  icmpSum = kwVpnPacket::ChecksumReplace(icmpSum, oldSumBytes, newSumBytes);
  put16(b, icmp + 2, icmpSum);
}

}  // namespace

std::string PoolString(const PoolConfig& c) {
  return "pool " + kwVpnPacket::Ip4String(c.Network) + "/" + std::to_string(c.PrefixLen) +
         " server " + kwVpnPacket::Ip4String(c.ServerAddr);
}

zulErr::Result<AddressPool> AddressPool::Make(const PoolConfig& config) {
  if (config.PrefixLen < 16 || config.PrefixLen > 29) {
    return zulErr::Fail("[AddressPool] prefix length " + std::to_string(config.PrefixLen) +
                        " not in 16..29");
  }
  AddressPool p;
  p.config_ = config;
  // For example, prefix 29 gives a span of 8 and indexes 0 to 7.
  p.span_ = uint32_t(1) << (32 - config.PrefixLen);
  // Host bits of Network are cleared, so an unaligned network still yields its aligned base, which
  // config_ then stores.
  p.base_ = hostOrder(config.Network) & ~(p.span_ - 1);
  p.config_.Network = ip4Of(p.base_);
  auto server = p.IndexOf(config.ServerAddr);
  if (!server) return zulErr::Fail("[AddressPool] server address outside " + PoolString(config));
  // The client address may lie outside the network; then nothing extra is reserved for it.
  auto client = p.IndexOf(kwVpnCommon::ClientIp);
  // Neither the network and broadcast addresses, nor the server's, nor the
  // client's own tunnel address are handed out.
  for (uint32_t i = 1; i + 1 < p.span_; ++i) {
    // For example, prefix 29 with the server at index 2 and the client at index 1 leaves indexes
    // 3, 4, 5 and 6 free, in that order.
    if (i == *server || (client && i == *client)) continue;
    p.free_.push_back(i);
  }
  return p;
}

std::optional<uint32_t> AddressPool::Take() {
  if (free_.empty()) return std::nullopt;
  uint32_t i = free_.front();
  free_.pop_front();
  return i;
}

// The caller must give back only indexes that Take returned, each once; the index joins the back
// of the queue.
void AddressPool::Give(uint32_t index) {
  free_.push_back(index);
}

Ip4 AddressPool::Address(uint32_t index) const {
  return ip4Of(base_ + index);
}

std::optional<uint32_t> AddressPool::IndexOf(std::span<const uint8_t> ip) const {
  if (ip.size() != 4) return std::nullopt;
  const uint32_t v = hostOrder(ip);
  // Only the network bits are compared; span_ - 1 masks the host part.
  if ((v & ~(span_ - 1)) != base_) return std::nullopt;
  return v - base_;
}

void RewriteToDevice(kwVpnPacket::IpPacket& p, const Ip4& session) {
  p.SetSrcIp(session);
  // Only a quoted destination equal to the client address changes; errors about other flows pass
  // through unchanged.
  rewriteQuoted(p, 16, kwVpnCommon::ClientIp, session);
}

void RewriteToClient(kwVpnPacket::IpPacket& p) {
  // The session address is read before the destination is overwritten, so the quoted source can
  // still be matched against it.
  const Ip4 session = kwVpnPacket::ToIp4(p.GetDstIp());
  p.SetDstIp(kwVpnCommon::ClientIp);
  rewriteQuoted(p, 12, session, kwVpnCommon::ClientIp);
}

}  // namespace devVpnCore
