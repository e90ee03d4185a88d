/*
 * Reads and rewrites the fields of one IP packet held as a byte view, computes and checks Internet
 * checksums, and validates buffers before they are wrapped. Field reads go through u8, u16 and
 * u32, which return 0 when the bytes are missing, so the accessors stay inside the buffer for any
 * input. CheckIPPacket gates NewIpPacketFromBuf. NewOwnedIpPacket and Clone keep the bytes in a
 * shared vector that the view points into. sumWords and fold serve both the full recompute and the
 * incremental update used when an address is replaced.
 */
#include "Velmar/kwVpn/kwVpnPacket/packetIp.h"

#include "zul/zulBinary/zulBinary.h"

#include <cstdio>
#include <cstring>

namespace kwVpnPacket {

namespace {

std::string num(size_t n) {
  return std::to_string(n);
}

// One's-complement sum of big-endian words; a trailing odd byte is the high byte
// of a word. The word starting at `skip` (if inside) is left out.
uint64_t sumWords(std::span<const uint8_t> d, size_t skip, uint64_t sum) {
  const size_t n = d.size();
  size_t i = 0;
  // Bytes 12 34 56 give 0x1234 from the loop, then the odd byte is added as 0x5600, for a sum of
  // 0x6834. Skipping by offset leaves out a stored checksum word without copying the data.
  for (; i + 1 < n; i += 2) {
    if (i == skip) continue;
    sum += uint32_t(d[i]) << 8 | d[i + 1];
  }
  if (i < n && i != skip) sum += uint32_t(d[i]) << 8;
  return sum;
}

uint16_t fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

void put16(std::span<uint8_t> b, size_t off, uint16_t v) {
  // No bounds check is made here, so callers first make sure off + 1 lies inside b.
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}

// No word can start at this offset, so passing it as skip sums every word.
constexpr size_t kNoSkip = ~size_t(0);

}  // namespace

uint16_t InternetChecksum(std::span<const uint8_t> data, size_t skipOffset, uint64_t sum) {
  return static_cast<uint16_t>(~fold(sumWords(data, skipOffset, sum)));
}

uint16_t ChecksumReplace(uint16_t checksum, std::span<const uint8_t> from,
                         std::span<const uint8_t> to) {
  // Starts from the complement of the stored checksum, adds the complement of each old word and
  // each new word, then folds and complements. Only whole words present in both spans are used.
  uint64_t sum = static_cast<uint16_t>(~checksum);
  for (size_t i = 0; i + 1 < from.size() && i + 1 < to.size(); i += 2) {
    sum += static_cast<uint16_t>(~(uint32_t(from[i]) << 8 | from[i + 1]));
    sum += uint32_t(to[i]) << 8 | to[i + 1];
  }
  return static_cast<uint16_t>(~fold(sum));
}

Ip4 ToIp4(std::span<const uint8_t> ip) {
  Ip4 out{};
  if (ip.size() == 4) {
    std::memcpy(out.data(), ip.data(), 4);
  } else if (ip.size() == 16) {
    // Only ten zero bytes followed by 0xff 0xff yield the last four bytes; any other 16-byte
    // address stays 0.0.0.0.
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.data(), prefix, 12) == 0) std::memcpy(out.data(), ip.data() + 12, 4);
  }
  return out;
}

std::string Ip4String(std::span<const uint8_t> ip) {
  if (ip.size() != 4) return ToIp4(ip) == Ip4{} ? std::string() : Ip4String(ToIp4(ip));
  char s[16];
  std::snprintf(s, sizeof s, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return s;
}

std::string ConnAddrTcpUdp::String() const {
  return Ip4String(SrcIp) + ":" + num(SrcPort) + "-" + Ip4String(DstIp) + ":" + num(DstPort);
}

size_t ConnAddrTcpUdpHash::operator()(const ConnAddrTcpUdp& a) const noexcept {
  uint64_t x = 0;
  std::memcpy(&x, a.SrcIp.data(), 4);
  uint64_t y = 0;
  std::memcpy(&y, a.DstIp.data(), 4);
  // The two addresses are packed into one 64-bit word and the ports into another. The
  // multiplications and the final shift-xor spread their bits across the whole hash.
  uint64_t h = (x << 32 | y) * 0x9E3779B97F4A7C15ull;
  h ^= (uint64_t(a.SrcPort) << 16 | a.DstPort) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<size_t>(h ^ (h >> 29));
}

uint16_t IpPacket::u16(size_t off) const {
  // The check is written as a subtraction so that off + 2 cannot overflow when off comes from a
  // header length. A field that does not fit reads as 0.
  if (off > buf_.size() || buf_.size() - off < 2) return 0;
  return uint16_t(buf_[off] << 8 | buf_[off + 1]);
}

uint32_t IpPacket::u32(size_t off) const {
  if (off > buf_.size() || buf_.size() - off < 4) return 0;
  return zulBinary::Uint32BE(&buf_[off]);
}

IpPacket IpPacket::Clone() const {
  return NewOwnedIpPacket(std::vector<uint8_t>(buf_.begin(), buf_.end()));
}

bool IpPacket::IsIpv4() const {
  return !buf_.empty() && (buf_[0] >> 4) == 4;
}
bool IpPacket::IsIpv6() const {
  return !buf_.empty() && (buf_[0] >> 4) == 6;
}
size_t IpPacket::GetIpHeaderLen() const {
  return buf_.empty() ? 0 : size_t(buf_[0] & 0x0f) * 4;
}

std::span<const uint8_t> IpPacket::GetSrcIp() const {
  if (buf_.size() < 16) return {};
  return buf_.subspan(12, 4);
}
std::span<const uint8_t> IpPacket::GetDstIp() const {
  if (buf_.size() < 20) return {};
  return buf_.subspan(16, 4);
}
uint16_t IpPacket::GetSrcPort() const {
  return u16(GetIpHeaderLen());
}
uint16_t IpPacket::GetDstPort() const {
  return u16(GetIpHeaderLen() + 2);
}
std::string IpPacket::GetSrcAddrString() const {
  return Ip4String(ToIp4(GetSrcIp())) + ":" + num(GetSrcPort());
}
std::string IpPacket::GetDstAddrString() const {
  return Ip4String(ToIp4(GetDstIp())) + ":" + num(GetDstPort());
}
std::string IpPacket::GetSrcDstAddrPeerString() const {
  return GetSrcAddrString() + "-" + GetDstAddrString();
}
ConnAddrTcpUdp IpPacket::GetConnAddrTcpUdp() const {
  return {ToIp4(GetSrcIp()), GetSrcPort(), ToIp4(GetDstIp()), GetDstPort()};
}

size_t IpPacket::TcpGetHeaderLen() const {
  // The data-offset nibble counts 32-bit words, so 0x50 in byte 12 gives 5 * 4 = 20.
  return size_t(u8(GetIpHeaderLen() + 12) >> 4) * 4;
}
uint32_t IpPacket::TcpGetSequenceNumber() const {
  return u32(GetIpHeaderLen() + 4);
}
uint32_t IpPacket::TcpGetAcknowledgmentNumber() const {
  return u32(GetIpHeaderLen() + 8);
}
uint16_t IpPacket::TcpGetWindowSize() const {
  return u16(GetIpHeaderLen() + 14);
}
std::span<const uint8_t> IpPacket::TcpGetBody() const {
  const size_t start = GetIpHeaderLen() + TcpGetHeaderLen();
  // A start at or past the end reads as empty, which also covers header lengths larger than the
  // buffer.
  if (start >= buf_.size()) return {};
  return buf_.subspan(start);
}
size_t IpPacket::TcpGetBodyLen() const {
  return TcpGetBody().size();
}
uint32_t IpPacket::TcpGetNextSequenceNumber() const {
  // SYN and FIN each use one sequence number. For example, seq 1000 with 10 body bytes and FIN
  // gives 1011; the sum wraps modulo 2^32.
  return TcpGetSequenceNumber() + static_cast<uint32_t>(TcpGetBodyLen()) +
         (TcpHasFinFlag() ? 1 : 0) + (TcpHasSynFlag() ? 1 : 0);
}

std::span<const uint8_t> IpPacket::GetUdpBody() const {
  const size_t start = GetIpHeaderLen() + 8;
  if (start >= buf_.size()) return {};
  return buf_.subspan(start);
}
uint16_t IpPacket::UdpGetLength() const {
  return u16(GetIpHeaderLen() + 4);
}

uint8_t IpPacket::ICMPGetType() const {
  return u8(GetIpHeaderLen());
}
uint8_t IpPacket::ICMPGetCode() const {
  return u8(GetIpHeaderLen() + 1);
}

uint16_t IpPacket::tcpChecksum() const {
  const size_t ipLen = GetIpHeaderLen();
  // The pseudo-header is the two addresses (bytes 12 to 19), the protocol and the TCP length,
  // taken as the buffer size minus the IP header. The TCP checksum word at offset 16 is skipped.
  uint64_t sum = sumWords(buf_.subspan(12, 8), kNoSkip, 0);
  sum += kProtoTCP;
  sum += static_cast<uint16_t>(buf_.size() - ipLen);
  return InternetChecksum(buf_.subspan(ipLen), 16, sum);
}

uint16_t IpPacket::udpChecksum() const {
  const size_t ipLen = GetIpHeaderLen();
  uint64_t sum = sumWords(buf_.subspan(12, 8), kNoSkip, 0);
  sum += kProtoUDP;
  // UDP takes its length from the header field rather than from the buffer, and skips its checksum
  // word at offset 6.
  sum += UdpGetLength();
  uint16_t c = InternetChecksum(buf_.subspan(ipLen), 6, sum);
  return c == 0 ? 0xffff : c;  // zero on the wire means "no checksum"
}

void IpPacket::RecomputeCheckSum() {
  const size_t ipLen = GetIpHeaderLen();
  // A header length below 20 or beyond the buffer leaves the packet unchanged. Each transport
  // checksum is written only when its checksum word fits.
  if (ipLen < 20 || buf_.size() < ipLen) return;
  put16(buf_, 10, InternetChecksum(buf_.first(ipLen), 10));
  if (IsUdp() && buf_.size() >= ipLen + 8) put16(buf_, ipLen + 6, udpChecksum());
  if (IsTcp() && buf_.size() >= ipLen + 20) put16(buf_, ipLen + 16, tcpChecksum());
}

void IpPacket::SetSrcIp(std::span<const uint8_t, 4> ip) {
  setAddress(12, ip);
}
void IpPacket::SetDstIp(std::span<const uint8_t, 4> ip) {
  setAddress(16, ip);
}

void IpPacket::setAddress(size_t offset, std::span<const uint8_t, 4> ip) {
  const size_t ipLen = GetIpHeaderLen();
  if (!IsIpv4() || ipLen < 20 || buf_.size() < ipLen) return;
  Ip4 old;
  // The old address is kept so that ChecksumReplace can swap its words out of the IP checksum and,
  // below, out of the transport checksum.
  std::memcpy(old.data(), buf_.data() + offset, 4);
  std::memcpy(buf_.data() + offset, ip.data(), 4);
  put16(buf_, 10, ChecksumReplace(u16(10), old, ip));
  // The low 13 bits of bytes 6 and 7 hold the fragment offset. A nonzero offset means this
  // fragment has no transport header to adjust.
  const bool laterFragment = (u16(6) & 0x1fff) != 0;
  if (laterFragment) return;
  if (IsTcp() && buf_.size() >= ipLen + 18) {
    put16(buf_, ipLen + 16, ChecksumReplace(u16(ipLen + 16), old, ip));
  } else if (IsUdp() && buf_.size() >= ipLen + 8 && u16(ipLen + 6) != 0) {
    const uint16_t c = ChecksumReplace(u16(ipLen + 6), old, ip);
    put16(buf_, ipLen + 6, c == 0 ? 0xffff : c);
  }
}

zulErr::Status IpPacket::CheckSumCorrect() const {
  const size_t ipLen = GetIpHeaderLen();
  // With a correct stored checksum, the header words, stored word included, fold to 0xffff.
  if (ipLen < 20 || buf_.size() < ipLen || fold(sumWords(buf_.first(ipLen), kNoSkip, 0)) != 0xffff)
    return zulErr::Fail("ip checksum fail");
  if (IsUdp()) {
    if (buf_.size() < ipLen + 8) return zulErr::Fail("udp checksum fail");
    const uint16_t stored = u16(ipLen + 6);
    if (stored != 0 && stored != udpChecksum()) return zulErr::Fail("udp checksum fail");
  }
  if (IsTcp()) {
    if (buf_.size() < ipLen + 20 || u16(ipLen + 16) != tcpChecksum())
      return zulErr::Fail("tcp checksum fail");
  }
  return {};
}

std::string IpPacket::String() const {
  // Any version other than 4, including an empty buffer, renders as "ipv6 ".
  if (!IsIpv4()) return "ipv6 ";
  std::string s = "ipv4 ";
  char tmp[96];
  const size_t ipLen = GetIpHeaderLen();
  switch (protocol()) {
    case kProtoUDP: {
      // The body length comes from the buffer size, not from the UDP length field.
      const size_t body = buf_.size() > ipLen + 8 ? buf_.size() - ipLen - 8 : 0;
      s += "udp " + GetSrcDstAddrPeerString() + "len: " + num(body) + " ";
      break;
    }
    case kProtoTCP:
      s += "tcp " + GetSrcDstAddrPeerString() + " ";
      if (TcpHasSynFlag()) s += "SYN ";
      if (TcpHasAckFlag()) s += "ACK ";
      if (TcpHasFinFlag()) s += "FIN ";
      if (TcpHasRstFlag()) s += "RST ";
      std::snprintf(tmp, sizeof tmp, "seq: %08x ack: %08x win: %04x len: %zu ",
                    TcpGetSequenceNumber(), TcpGetAcknowledgmentNumber(), TcpGetWindowSize(),
                    TcpGetBodyLen());
      s += tmp;
      break;
    case kProtoICMP:
      s += "ICMP " + Ip4String(ToIp4(GetSrcIp())) + "-" + Ip4String(ToIp4(GetDstIp())) + " ";
      s += "Type: " + num(ICMPGetType()) + " Code: " + num(ICMPGetCode()) + " ";
      break;
    default:
      s += "ipProto: " + num(protocol()) + Ip4String(ToIp4(GetSrcIp())) + "-" +
           Ip4String(ToIp4(GetDstIp())) + " ";
      break;
  }
  return s;
}

zulErr::Status CheckIPPacket(std::span<const uint8_t> buf) {
  const size_t n = buf.size();
  if (n < 20) return zulErr::Fail("[checkIPv4Packet] ip check len(buf)[" + num(n) + "]<20");
  // Any non-IPv4 version passes once it has 40 bytes; nothing else in it is checked.
  if ((buf[0] >> 4) != 4) {
    if (n < 40) return zulErr::Fail("[checkIPv4Packet] ipv6 check len(buf)[" + num(n) + "]<40");
    return {};
  }
  const size_t ipLen = size_t(buf[0] & 0x0f) * 4;
  if (n < ipLen)
    return zulErr::Fail("[checkIPv4Packet] ipv4 check len(buf)[" + num(n) + "]<ipLen[" +
                        num(ipLen) + "]");
  switch (buf[9]) {
    case kProtoTCP: {
      if (n < ipLen + 20)
        return zulErr::Fail("[checkIPv4Packet] tcp check len(buf)[" + num(n) + "]<ipLen+20[" +
                            num(ipLen + 20) + "]");
      // The data offset is read only after the 20-byte TCP header is known to be present.
      const size_t tcpLen = size_t(buf[ipLen + 12] >> 4) * 4;
      if (n < ipLen + tcpLen)
        return zulErr::Fail("[checkIPv4Packet] tcp check len(buf)[" + num(n) +
                            "]<ipLen+tcpHeaderLen[" + num(ipLen + tcpLen) + "]");
      return {};
    }
    case kProtoUDP: {
      if (n < ipLen + 8)
        return zulErr::Fail("[checkIPv4Packet] udp check len(buf)[" + num(n) + "]<ipLen+8[" +
                            num(ipLen + 8) + "]");
      const size_t udpLen = size_t(buf[ipLen + 4]) << 8 | buf[ipLen + 5];
      // The buffer must match exactly: with a 20-byte IP header and a UDP length of 20, n must be
      // 40.
      if (n != ipLen + udpLen)
        return zulErr::Fail("[checkIPv4Packet] udp check len(buf)[" + num(n) + "]!=ipLen+udpLen[" +
                            num(ipLen + udpLen) + "]");
      return {};
    }
    default:
      return {};
  }
}

zulErr::Result<IpPacket> NewIpPacketFromBuf(std::span<uint8_t> buf) {
  if (auto st = CheckIPPacket(buf); !st) return zulErr::Fail(st.error());
  IpPacket p;
  // The packet only views buf and owned_ stays empty, so buf must outlive the packet and every
  // copy of it.
  p.buf_ = buf;
  return p;
}

zulErr::Result<IpPacket> NewIpPacketFromConstBuf(std::span<const uint8_t> buf) {
  // The view type is writable; callers of this form promise not to write.
  return NewIpPacketFromBuf(std::span<uint8_t>(const_cast<uint8_t*>(buf.data()), buf.size()));
}

IpPacket NewOwnedIpPacket(std::vector<uint8_t> bytes) {
  IpPacket p;
  // Through the shared pointer, copies of the packet share the same bytes, and the span stays
  // valid when the packet is moved. Clone gives separate bytes.
  p.owned_ = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  p.buf_ = *p.owned_;
  return p;
}

}  // namespace kwVpnPacket
