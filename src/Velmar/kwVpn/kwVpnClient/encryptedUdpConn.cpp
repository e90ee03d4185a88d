#include "Velmar/kwVpn/kwVpnClient/encryptedUdpConn.h"

#include <array>
#include <cstring>
#include <vector>

namespace kwVpnClient {

namespace {
// Envelopes up to this size are built on the stack: every tunnel packet fits.
constexpr size_t kStackEnvelope = 4096 + zulCrypto::kV3Overhead;
}  // namespace

zulErr::Result<std::span<uint8_t>> encryptedUdpConn::ReadInPlace(std::span<uint8_t> buf) {
  auto n = inner_->Read(buf);
  if (!n) return zulErr::Fail(n.error());
  auto datagram = buf.first(*n);
  auto plain = zulCrypto::DecryptV3InPlace(key_, datagram);
  if (!plain) {
    // A datagram long enough to be opened was deciphered in place; counter mode
    // is its own inverse, so one more pass puts back the bytes as received.
    if (datagram.size() >= zulCrypto::kV3Overhead) {
      auto body = datagram.subspan(zulCrypto::kIvSize);
      zulCrypto::Aes256Ctr(key_, datagram.first<zulCrypto::kIvSize>(), body, body);
    }
    return zulErr::Fail(plain.error());
  }
  return *plain;
}

zulErr::Result<size_t> encryptedUdpConn::Read(std::span<uint8_t> buf) {
  auto plain = ReadInPlace(buf);
  if (!plain) return zulErr::Fail(plain.error());
  if (!plain->empty()) std::memmove(buf.data(), plain->data(), plain->size());
  return plain->size();
}

zulErr::Result<size_t> encryptedUdpConn::WriteInPlace(std::span<uint8_t> frame, size_t head,
                                                      size_t tail) {
  const size_t payload = frame.size() - head - tail;
  if (head < kEnvelopeHead || tail < kEnvelopeTail) return Write(frame.subspan(head, payload));
  auto envelope = frame.subspan(head - kEnvelopeHead, payload + zulCrypto::kV3Overhead);
  zulCrypto::EncryptV3Into(key_, envelope.subspan(kEnvelopeHead, payload), envelope);
  auto w = inner_->Write(envelope);
  if (!w) return zulErr::Fail(w.error());
  return payload;
}

zulErr::Result<size_t> encryptedUdpConn::Write(std::span<const uint8_t> buf) {
  const size_t total = buf.size() + zulCrypto::kV3Overhead;
  std::array<uint8_t, kStackEnvelope> stack;
  std::vector<uint8_t> heap;
  std::span<uint8_t> out;
  if (total <= stack.size()) {
    out = std::span<uint8_t>(stack.data(), total);
  } else {
    heap.resize(total);
    out = heap;
  }
  zulCrypto::EncryptV3Into(key_, buf, out);
  auto w = inner_->Write(out);
  if (!w) return zulErr::Fail(w.error());
  return buf.size();
}

zulNet::Dialer NewEncryptedUdpDialer(zulNet::Dialer dialer, const zulCrypto::Key& key) {
  return
      [dialer = std::move(dialer), &key](
          std::string_view network, std::string_view address) -> zulErr::Result<zulNet::ConnPtr> {
        if (network != "udp") return zulErr::Fail("only support udp get " + std::string(network));
        auto conn = dialer(network, address);
        if (!conn) return zulErr::Fail(conn.error());
        return std::make_shared<encryptedUdpConn>(std::move(*conn), key);
      };
}

}  // namespace kwVpnClient
