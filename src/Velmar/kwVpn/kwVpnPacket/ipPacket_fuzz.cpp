// Any bytes: the validator, then every accessor, the rendering and the checksum
// check of a wrapped packet, must stay inside the buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Velmar/kwVpn/kwVpnPacket/packetIp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buf(data, data + size);
  auto p = kwVpnPacket::NewIpPacketFromBuf(buf);
  // Accessors are also exercised on packets the validator refused.
  kwVpnPacket::IpPacket q = p ? *p : kwVpnPacket::NewOwnedIpPacket(buf);
  for (const auto* pk : {&q}) {
    size_t sink = 0;
    sink += pk->IsIpv4() + pk->IsIpv6() + pk->IsTcp() + pk->IsUdp() + pk->IsICMP();
    sink += pk->Len() + pk->SerializeToBuf().size() + pk->Protocol();
    sink += pk->GetIpHeaderLen() + pk->GetSrcIp().size() + pk->GetDstIp().size();
    sink += pk->GetSrcPort() + pk->GetDstPort();
    sink += pk->GetSrcAddrString().size() + pk->GetDstAddrString().size();
    sink += pk->GetSrcDstAddrPeerString().size() + pk->GetConnAddrTcpUdp().String().size();
    sink += pk->GetConnAddrTcpUdp().RevertPeer().String().size();
    sink += pk->TcpHasAckFlag() + pk->TcpHasRstFlag() + pk->TcpHasSynFlag() + pk->TcpHasFinFlag();
    sink += pk->TcpGetHeaderLen() + pk->TcpGetSequenceNumber() + pk->TcpGetAcknowledgmentNumber();
    sink += pk->TcpGetWindowSize() + pk->TcpGetBody().size() + pk->TcpGetBodyLen();
    sink += pk->TcpGetNextSequenceNumber() + pk->GetUdpBody().size() + pk->UdpGetLength();
    sink += pk->ICMPGetType() + pk->ICMPGetCode() + pk->String().size();
    sink += pk->CheckSumCorrect().has_value();
    asm volatile("" : : "r"(sink));  // keep the reads
  }
  if (p) {
    // After a recompute every checksum holds for a valid IPv4 packet.
    kwVpnPacket::IpPacket c = p->Clone();
    c.RecomputeCheckSum();
    if (c.IsIpv4() && c.GetIpHeaderLen() >= 20 && !c.CheckSumCorrect()) __builtin_trap();
  }
  return 0;
}
