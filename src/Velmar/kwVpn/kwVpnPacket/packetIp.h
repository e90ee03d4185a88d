// Views over one IP packet: validation, field accessors, the Internet checksums
// and the builder of TCP segments.
//
// An IpPacket is a view over the caller's bytes (network byte order, exactly as
// on the wire); nothing is copied or cached. Accessors never read outside the
// buffer, whatever its bytes: a field that is not there reads as 0 (or an empty
// view / text piece). A packet made by Clone or NewTcpIpPacket owns its bytes.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zul/zulErr/zulErr.h"

namespace kwVpnPacket {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpAck = 0x10;

using Ip4 = std::array<uint8_t, 4>;

// The IPv4 form of a 4-byte address or a 16-byte IPv4-mapped one (::ffff:a.b.c.d);
// anything else gives 0.0.0.0.
Ip4 ToIp4(std::span<const uint8_t> ip);
std::string Ip4String(std::span<const uint8_t> ip);

// The four-tuple of one TCP or UDP flow. The addresses are held by value, so a
// tuple can outlive the packet it was taken from.
struct ConnAddrTcpUdp {
  Ip4 SrcIp{};
  uint16_t SrcPort = 0;
  Ip4 DstIp{};
  uint16_t DstPort = 0;

  // The same flow seen from the other end.
  ConnAddrTcpUdp RevertPeer() const { return {DstIp, DstPort, SrcIp, SrcPort}; }
  // "10.0.0.2:51000-1.2.3.4:443"
  std::string String() const;
  auto operator<=>(const ConnAddrTcpUdp&) const = default;
};

struct ConnAddrTcpUdpHash {
  size_t operator()(const ConnAddrTcpUdp& a) const noexcept;
};

class IpPacket {
 public:
  IpPacket() = default;

  // Size of the packet (the buffer); the IPv4 total-length field is never read.
  size_t Len() const { return buf_.size(); }
  std::span<uint8_t> SerializeToBuf() const { return buf_; }
  // A packet over a fresh copy of the bytes.
  IpPacket Clone() const;

  bool IsIpv4() const;
  bool IsIpv6() const;
  bool IsTcp() const { return protocol() == kProtoTCP; }
  bool IsUdp() const { return protocol() == kProtoUDP; }
  bool IsICMP() const { return protocol() == kProtoICMP; }
  uint8_t Protocol() const { return protocol(); }
  size_t GetIpHeaderLen() const;

  // 4-byte views of the addresses (empty when the buffer is too short).
  std::span<const uint8_t> GetSrcIp() const;
  std::span<const uint8_t> GetDstIp() const;
  uint16_t GetSrcPort() const;
  uint16_t GetDstPort() const;
  std::string GetSrcAddrString() const;  // "10.0.0.2:51000"
  std::string GetDstAddrString() const;
  std::string GetSrcDstAddrPeerString() const;  // src "-" dst
  ConnAddrTcpUdp GetConnAddrTcpUdp() const;

  bool TcpHasAckFlag() const { return tcpFlags() & kTcpAck; }
  bool TcpHasRstFlag() const { return tcpFlags() & kTcpRst; }
  bool TcpHasSynFlag() const { return tcpFlags() & kTcpSyn; }
  bool TcpHasFinFlag() const { return tcpFlags() & kTcpFin; }
  size_t TcpGetHeaderLen() const;
  uint32_t TcpGetSequenceNumber() const;
  uint32_t TcpGetAcknowledgmentNumber() const;
  uint16_t TcpGetWindowSize() const;
  std::span<const uint8_t> TcpGetBody() const;
  size_t TcpGetBodyLen() const;
  // Sequence + body length + SYN + FIN, modulo 2^32: what the peer acknowledges.
  uint32_t TcpGetNextSequenceNumber() const;

  std::span<const uint8_t> GetUdpBody() const;
  uint16_t UdpGetLength() const;

  uint8_t ICMPGetType() const;
  uint8_t ICMPGetCode() const;

  // Writes the IPv4 header checksum and the TCP or UDP checksum into the buffer.
  void RecomputeCheckSum();
  // Replace the IPv4 source or destination address in place, adjusting the IP
  // header checksum and the TCP or UDP checksum (whose pseudo-header holds the
  // addresses) for the change instead of recomputing them: a packet stays
  // exactly as valid as it was, and a first fragment keeps the checksum of the
  // whole datagram. A later fragment has no transport header, so only its IP
  // header changes; a UDP checksum of 0 ("none") stays 0. Nothing happens to a
  // packet that is not IPv4 or is shorter than its header. The bytes must be
  // writable.
  void SetSrcIp(std::span<const uint8_t, 4> ip);
  void SetDstIp(std::span<const uint8_t, 4> ip);
  // "ip checksum fail", "udp checksum fail" or "tcp checksum fail".
  zulErr::Status CheckSumCorrect() const;

  // One-line rendering for the logs.
  std::string String() const;

 private:
  friend zulErr::Result<IpPacket> NewIpPacketFromBuf(std::span<uint8_t> buf);
  friend IpPacket NewOwnedIpPacket(std::vector<uint8_t> bytes);

  uint8_t protocol() const { return u8(9); }
  uint8_t tcpFlags() const { return u8(GetIpHeaderLen() + 13); }
  uint8_t u8(size_t off) const { return off < buf_.size() ? buf_[off] : 0; }
  uint16_t u16(size_t off) const;
  uint32_t u32(size_t off) const;
  uint16_t tcpChecksum() const;
  void setAddress(size_t offset, std::span<const uint8_t, 4> ip);
  uint16_t udpChecksum() const;

  std::span<uint8_t> buf_;
  std::shared_ptr<std::vector<uint8_t>> owned_;  // set when the packet owns its bytes
};

// The length rules a packet passes before it is wrapped; no error when it may be.
zulErr::Status CheckIPPacket(std::span<const uint8_t> buf);
// A view over buf after CheckIPPacket; the caller keeps buf alive.
zulErr::Result<IpPacket> NewIpPacketFromBuf(std::span<uint8_t> buf);
// The same over bytes the caller holds as read-only (a decoded datagram's
// Data): the packet must not be changed (no RecomputeCheckSum) unless the
// bytes are in fact writable.
zulErr::Result<IpPacket> NewIpPacketFromConstBuf(std::span<const uint8_t> buf);
// A packet that owns `bytes` (no check).
IpPacket NewOwnedIpPacket(std::vector<uint8_t> bytes);

// The Internet checksum (RFC 1071) of `data` with the 16-bit word at
// `skipOffset` left out, continuing from `sum`; folded and complemented.
uint16_t InternetChecksum(std::span<const uint8_t> data, size_t skipOffset, uint64_t sum = 0);

// A stored Internet checksum after the bytes it covers changed from `from` to
// `to` (same even length), without reading the rest of the data (RFC 1624,
// equation 3).
uint16_t ChecksumReplace(uint16_t checksum, std::span<const uint8_t> from,
                         std::span<const uint8_t> to);

}  // namespace kwVpnPacket
