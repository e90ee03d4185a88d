// The per-packet work of the tunnel's transport at 1400-byte IP packets, split
// so the packet-format share shows beside the cipher's:
//   receive: open the envelope, decode the datagram, wrap the IP packet;
//   send:    encode the datagram, seal it;
// each beside the AES-256-CTR pass over the same bytes alone. And loopback UDP
// datagrams per second for 1420-byte payloads through encryptedUdpConn beside
// the same loop on plain sockets, in one run.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstring>
#include <vector>

#include "Velmar/kwVpn/kwVpnClient/encryptedUdpConn.h"
#include "Velmar/kwVpn/kwVpnClient/endToEndConn.h"
#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "Velmar/kwVpn/kwVpnCommon/protocol.h"
#include "Velmar/kwVpn/kwVpnPacket/packetIp.h"
#include "Velmar/kwVpn/kwVpnPacket/packetUdp.h"
#include "zul/zulNet/udpConn.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kIpPacket = 1400;
const uint8_t kClientId[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kIv[16] = {9, 8, 7};

const zulCrypto::Key& key() {
  return kwVpnCommon::GetDefaultKey();
}

Bytes ipPacket() {
  Bytes body(kIpPacket - 28);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 31);
  auto p = kwVpnPacket::NewUdpIpPacket({{172, 21, 0, 1}, 50000, {8, 8, 8, 8}, 53}, body);
  auto b = p.SerializeToBuf();
  return Bytes(b.begin(), b.end());
}

kwVpnCommon::VpnPacket dataPacket(const Bytes& ip) {
  kwVpnCommon::VpnPacket p;
  p.Cmd = kwVpnCommon::CmdData;
  p.ClientId = kClientId;
  p.SendSequenceId = 12345;
  p.Data = ip;
  return p;
}

Bytes envelope() {
  const Bytes ip = ipPacket();
  return zulCrypto::EncryptV3(key(), *kwVpnCommon::WriteVpnPacketToBytes(dataPacket(ip)));
}

// A connection whose reads copy in one datagram (as the socket would) and whose
// writes go nowhere: the transport's own work without the system calls.
class memoryConn : public zulNet::Conn {
 public:
  explicit memoryConn(Bytes d = {}) : d_(std::move(d)) {}
  zulErr::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::memcpy(buf.data(), d_.data(), d_.size());
    return d_.size();
  }
  zulErr::Result<size_t> Write(std::span<const uint8_t> buf) override {
    benchmark::DoNotOptimize(buf.data());
    return buf.size();
  }
  zulErr::Status Close() override { return {}; }
  std::string LocalAddr() const override { return {}; }
  std::string RemoteAddr() const override { return {}; }
  zulErr::Status SetDeadline(zulNet::Deadline) override { return {}; }
  zulErr::Status SetReadDeadline(zulNet::Deadline) override { return {}; }
  zulErr::Status SetWriteDeadline(zulNet::Deadline) override { return {}; }

 private:
  Bytes d_;
};

// --- the cipher alone --------------------------------------------------------

// AES-256-CTR over what one envelope ciphers: the datagram and its check value.
void BM_AesOnly(benchmark::State& state) {
  Bytes body(envelope().size() - zulCrypto::kIvSize);
  for (auto _ : state) {
    zulCrypto::Aes256Ctr(key(), std::span<const uint8_t, 16>(kIv, 16), body, body);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AesOnly);

// The same with the copy of the datagram into the read buffer in front, the
// baseline of the transport's receive path.
void BM_AesWithCopy(benchmark::State& state) {
  const Bytes env = envelope();
  Bytes buf(4096);
  for (auto _ : state) {
    std::memcpy(buf.data(), env.data(), env.size());
    auto body = std::span(buf).subspan(zulCrypto::kIvSize, env.size() - zulCrypto::kIvSize);
    zulCrypto::Aes256Ctr(key(), std::span<const uint8_t, 16>(kIv, 16), body, body);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AesWithCopy);

// --- the packet format alone -----------------------------------------------

// Decode of one opened datagram and the view over its IP packet.
void BM_DecodeOnly(benchmark::State& state) {
  const Bytes ip = ipPacket();
  const Bytes plain = *kwVpnCommon::WriteVpnPacketToBytes(dataPacket(ip));
  for (auto _ : state) {
    auto p = kwVpnCommon::ReadVpnPacketFromBytes(plain);
    auto v = kwVpnPacket::NewIpPacketFromConstBuf(p->Data);
    if (!v) state.SkipWithError("bad packet");
    benchmark::DoNotOptimize(v->Len());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeOnly);

// Encode of one data datagram into a new buffer (what WriteVpnPacketToBytes
// costs: one allocation and one copy of the IP packet).
void BM_EncodeOnly(benchmark::State& state) {
  const Bytes ip = ipPacket();
  const auto p = dataPacket(ip);
  for (auto _ : state) {
    auto b = kwVpnCommon::WriteVpnPacketToBytes(p);
    benchmark::DoNotOptimize(b->data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EncodeOnly);

// The same into a buffer that is kept between packets (no allocation).
void BM_EncodeAppendReused(benchmark::State& state) {
  const Bytes ip = ipPacket();
  const auto p = dataPacket(ip);
  Bytes out;
  for (auto _ : state) {
    out.clear();
    (void)kwVpnCommon::AppendVpnPacket(out, p);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EncodeAppendReused);

// The tunnel's own form: the IP packet was read into a frame behind room for
// the header, so encoding writes the 13 header bytes and copies nothing.
void BM_EncodeInPlace(benchmark::State& state) {
  const Bytes ip = ipPacket();
  Bytes frame(kwVpnClient::kFrameHead + ip.size() + kwVpnClient::kFrameTail);
  std::memcpy(frame.data() + kwVpnClient::kFrameHead, ip.data(), ip.size());
  auto p = dataPacket(ip);
  p.Data = std::span(frame).subspan(kwVpnClient::kFrameHead, ip.size());
  auto out = std::span(frame).subspan(kwVpnClient::kEnvelopeHead);
  for (auto _ : state) {
    auto n = kwVpnCommon::WriteVpnPacketInto(p, out);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EncodeInPlace);

// --- receive -----------------------------------------------------------------

void BM_RecvDecryptV3(benchmark::State& state) {
  const Bytes env = envelope();
  for (auto _ : state) {
    auto plain = zulCrypto::DecryptV3(key(), env);
    auto p = kwVpnCommon::ReadVpnPacketFromBytes(*plain);
    auto ip = kwVpnPacket::NewIpPacketFromConstBuf(p->Data);
    if (!ip) state.SkipWithError("bad packet");
    benchmark::DoNotOptimize(ip->Len());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RecvDecryptV3);

// As a server link receives: encryptedUdpConn::ReadInPlace (the datagram is
// copied in as the socket would, opened where it lies), then decode and wrap.
void BM_RecvTransport(benchmark::State& state) {
  kwVpnClient::encryptedUdpConn conn(std::make_shared<memoryConn>(envelope()), key());
  Bytes buf(4096);
  for (auto _ : state) {
    auto plain = conn.ReadInPlace(buf);
    auto p = kwVpnCommon::ReadVpnPacketFromBytes(*plain);
    auto ip = kwVpnPacket::NewIpPacketFromConstBuf(p->Data);
    if (!ip) state.SkipWithError("bad packet");
    benchmark::DoNotOptimize(ip->Len());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RecvTransport);

// The same through Read, which moves the plaintext to the front of the buffer.
void BM_RecvTransportCopy(benchmark::State& state) {
  kwVpnClient::encryptedUdpConn conn(std::make_shared<memoryConn>(envelope()), key());
  Bytes buf(4096);
  for (auto _ : state) {
    auto n = conn.Read(buf);
    auto p = kwVpnCommon::ReadVpnPacketFromBytes(std::span(buf).first(*n));
    auto ip = kwVpnPacket::NewIpPacketFromConstBuf(p->Data);
    if (!ip) state.SkipWithError("bad packet");
    benchmark::DoNotOptimize(ip->Len());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RecvTransportCopy);

// --- send --------------------------------------------------------------------

void BM_SendEncryptV3(benchmark::State& state) {
  const Bytes ip = ipPacket();
  const auto p = dataPacket(ip);
  for (auto _ : state) {
    auto plain = kwVpnCommon::WriteVpnPacketToBytes(p);
    auto env = zulCrypto::EncryptV3(key(), *plain);
    benchmark::DoNotOptimize(env.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SendEncryptV3);

// As a server link sends a device packet: the header written in front of the
// packet where it was read, then encryptedUdpConn::WriteInPlace (IV, check
// value and cipher in the same frame, one write).
void BM_SendTransport(benchmark::State& state) {
  const Bytes ip = ipPacket();
  Bytes frame(kwVpnClient::kFrameHead + ip.size() + kwVpnClient::kFrameTail);
  std::memcpy(frame.data() + kwVpnClient::kFrameHead, ip.data(), ip.size());
  auto p = dataPacket(ip);
  p.Data = std::span(frame).subspan(kwVpnClient::kFrameHead, ip.size());
  kwVpnClient::encryptedUdpConn conn(std::make_shared<memoryConn>(), key());
  for (auto _ : state) {
    // Each pass ciphers the frame's packet again: the bytes differ, the work not.
    auto e =
        kwVpnCommon::WriteVpnPacketInto(p, std::span(frame).subspan(kwVpnClient::kEnvelopeHead));
    auto n = conn.WriteInPlace(frame, kwVpnClient::kEnvelopeHead, kwVpnClient::kFrameTail);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SendTransport);

// The copying forms: WriteVpnPacketToBytes, then encryptedUdpConn::Write.
void BM_SendTransportCopy(benchmark::State& state) {
  const Bytes ip = ipPacket();
  const auto p = dataPacket(ip);
  kwVpnClient::encryptedUdpConn conn(std::make_shared<memoryConn>(), key());
  for (auto _ : state) {
    auto plain = kwVpnCommon::WriteVpnPacketToBytes(p);
    auto n = conn.Write(*plain);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SendTransportCopy);

// --- loopback UDP ------------------------------------------------------------

namespace asio = boost::asio;
using asio::ip::udp;
constexpr size_t kDatagram = 1420;

uint16_t freePort() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

// A plain UDP connection bound to 127.0.0.1:from and connected to 127.0.0.1:to.
zulNet::ConnPtr boundConn(uint16_t from, uint16_t to) {
  zulNet::UdpDialOptions o;
  o.LocalAddr = "127.0.0.1:" + std::to_string(from);
  auto c = zulNet::DialUdp("udp", "127.0.0.1:" + std::to_string(to), o);
  return c ? *c : nullptr;
}

// One datagram written and read back per iteration, on one thread (loopback
// delivers during the write, so the read never waits).
void loop(benchmark::State& state, zulNet::Conn& a, zulNet::Conn& b) {
  Bytes out(kDatagram, 0x5a), in(4096);
  for (auto _ : state) {
    auto w = a.Write(out);
    auto r = b.Read(in);
    if (!w || !r || *r != kDatagram) {
      state.SkipWithError("loopback datagram lost");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagram));
}

void BM_LoopbackPlainSockets(benchmark::State& state) {
  asio::io_context io;
  udp::socket a(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket b(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  a.connect(b.local_endpoint());
  b.connect(a.local_endpoint());
  Bytes out(kDatagram, 0x5a), in(4096);
  for (auto _ : state) {
    a.send(asio::buffer(out));
    size_t n = b.receive(asio::buffer(in));
    if (n != kDatagram) {
      state.SkipWithError("loopback datagram lost");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagram));
}
BENCHMARK(BM_LoopbackPlainSockets);

void BM_LoopbackUdpConn(benchmark::State& state) {
  uint16_t pa = freePort(), pb = freePort();
  auto a = boundConn(pa, pb), b = boundConn(pb, pa);
  if (!a || !b) return state.SkipWithError("dial failed");
  loop(state, *a, *b);
}
BENCHMARK(BM_LoopbackUdpConn);

void BM_LoopbackEncryptedUdpConn(benchmark::State& state) {
  uint16_t pa = freePort(), pb = freePort();
  auto a = boundConn(pa, pb), b = boundConn(pb, pa);
  if (!a || !b) return state.SkipWithError("dial failed");
  kwVpnClient::encryptedUdpConn ea(a, key()), eb(b, key());
  loop(state, ea, eb);
}
BENCHMARK(BM_LoopbackEncryptedUdpConn);

// As the tunnel's links send and receive: sealed in place from a frame, opened
// where it was read.
void BM_LoopbackEncryptedInPlace(benchmark::State& state) {
  uint16_t pa = freePort(), pb = freePort();
  auto a = boundConn(pa, pb), b = boundConn(pb, pa);
  if (!a || !b) return state.SkipWithError("dial failed");
  kwVpnClient::encryptedUdpConn ea(a, key()), eb(b, key());
  const size_t payload = kDatagram;
  Bytes frame(kwVpnClient::kEnvelopeHead + payload + kwVpnClient::kEnvelopeTail, 0x5a), in(4096);
  for (auto _ : state) {
    auto w = ea.WriteInPlace(frame, kwVpnClient::kEnvelopeHead, kwVpnClient::kEnvelopeTail);
    auto r = eb.ReadInPlace(in);
    if (!w || !r || r->size() != payload) {
      state.SkipWithError("loopback datagram lost");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagram));
}
BENCHMARK(BM_LoopbackEncryptedInPlace);

}  // namespace

BENCHMARK_MAIN();
