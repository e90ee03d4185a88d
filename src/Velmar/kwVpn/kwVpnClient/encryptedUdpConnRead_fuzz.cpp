// The read path of the encrypted transport over any datagram: the envelope
// opener, then the datagram decoder and the IP packet view, as a server link
// and the tunnel session run them. With the first input byte even the rest is
// sealed under the key first, so the fuzzer also reaches the opened paths.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Velmar/kwVpn/kwVpnClient/encryptedUdpConn.h"
#include "Velmar/kwVpn/kwVpnCommon/protocol.h"
#include "Velmar/kwVpn/kwVpnPacket/packetIp.h"

namespace {

const zulCrypto::Key& key() {
  static const zulCrypto::Key k = zulCrypto::Get32PskFromString("fuzz transport key");
  return k;
}

// A connection whose one datagram is the fuzz input.
class oneDatagram : public zulNet::Conn {
 public:
  explicit oneDatagram(std::vector<uint8_t> d) : d_(std::move(d)) {}
  zulErr::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), d_.size());
    if (n) std::memcpy(buf.data(), d_.data(), n);
    return n;
  }
  zulErr::Result<size_t> Write(std::span<const uint8_t> buf) override { return buf.size(); }
  zulErr::Status Close() override { return {}; }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
  zulErr::Status SetDeadline(zulNet::Deadline) override { return {}; }
  zulErr::Status SetReadDeadline(zulNet::Deadline) override { return {}; }
  zulErr::Status SetWriteDeadline(zulNet::Deadline) override { return {}; }

 private:
  std::vector<uint8_t> d_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> rest(data + 1, data + size);
  const bool seal = (data[0] & 1) == 0;
  std::vector<uint8_t> datagram = seal ? zulCrypto::EncryptV3(key(), rest) : rest;
  if (datagram.size() > 4096) return 0;  // larger than any read buffer of a link

  kwVpnClient::encryptedUdpConn conn(std::make_shared<oneDatagram>(datagram), key());
  std::vector<uint8_t> buf(4096);
  auto n = conn.Read(buf);
  auto expect = zulCrypto::DecryptV3(key(), datagram);
  if (n.has_value() != expect.has_value()) __builtin_trap();
  if (!n) {
    // A failed read leaves the datagram as received in the buffer.
    if (std::memcmp(buf.data(), datagram.data(), datagram.size()) != 0) __builtin_trap();
    return 0;
  }
  if (*n != expect->size() || (*n && std::memcmp(buf.data(), expect->data(), *n) != 0))
    __builtin_trap();
  if (seal && (*n != rest.size() || (*n && std::memcmp(buf.data(), rest.data(), *n) != 0)))
    __builtin_trap();

  // As the session goes on with an opened datagram.
  std::vector<uint8_t> plain(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  auto p = kwVpnCommon::ReadVpnPacketFromBytes(plain);
  if (p && p->Cmd == kwVpnCommon::CmdData) {
    auto ip = kwVpnPacket::NewIpPacketFromConstBuf(p->Data);
    if (ip) {
      size_t sink = ip->String().size() + ip->GetConnAddrTcpUdp().String().size() +
                    ip->CheckSumCorrect().has_value();
      asm volatile("" : : "r"(sink));
    }
  }
  return 0;
}
