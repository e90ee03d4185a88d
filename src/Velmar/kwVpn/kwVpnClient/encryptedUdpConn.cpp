/*
 * Wraps an inner UDP connection so that each datagram is sealed with EncryptV3 under one key on
 * write and opened with DecryptV3 on read. The in-place paths let callers reserve kEnvelopeHead
 * and kEnvelopeTail bytes around each payload, so the envelope is built inside their own buffer.
 * When that reserve is too small, they fall back to Write, which builds the envelope in a separate
 * buffer. Batch reads mark datagrams that fail to open as empty spans instead of failing the whole
 * batch.
 */
#include "Velmar/kwVpn/kwVpnClient/encryptedUdpConn.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace kwVpnClient {

namespace {
// Envelopes up to this size are built on the stack: every tunnel packet fits.
constexpr size_t kStackEnvelope = 4096 + zulCrypto::kV3Overhead;
// Envelopes handed to the inner connection per call.
constexpr size_t kBatchChunk = 64;
}  // namespace

// Returns a span inside buf holding the plaintext. On failure, buf again holds the datagram
// exactly as it was received.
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
  // The plaintext lies inside buf and may overlap its start, so memmove is used rather than
  // memcpy.
  if (!plain->empty()) std::memmove(buf.data(), plain->data(), plain->size());
  return plain->size();
}

zulErr::Result<size_t> encryptedUdpConn::WriteInPlace(std::span<uint8_t> frame, size_t head,
                                                      size_t tail) {
  // The payload is what lies between the head and tail reserves; for example, a 1548-byte frame
  // with head 32 and tail 16 carries 1500 bytes.
  const size_t payload = frame.size() - head - tail;
  if (head < kEnvelopeHead || tail < kEnvelopeTail) return Write(frame.subspan(head, payload));
  auto envelope = frame.subspan(head - kEnvelopeHead, payload + zulCrypto::kV3Overhead);
  zulCrypto::EncryptV3Into(key_, envelope.subspan(kEnvelopeHead, payload), envelope);
  auto w = inner_->Write(envelope);
  if (!w) return zulErr::Fail(w.error());
  // Reports payload bytes, not envelope bytes, as Write does.
  return payload;
}

zulErr::Result<size_t> encryptedUdpConn::ReadMany(std::span<std::span<uint8_t>> bufs,
                                                  std::vector<zulErr::Error>* unopened) {
  // The inner read only fills the buffers and returns a count; opening happens here, one buffer at
  // a time.
  auto n = inner_->ReadMany(bufs, nullptr);
  if (!n) return zulErr::Fail(n.error());
  for (size_t i = 0; i < *n; ++i) {
    auto plain = zulCrypto::DecryptV3InPlace(key_, bufs[i]);
    if (plain) {
      bufs[i] = *plain;
      continue;
    }
    // An unopenable datagram stays in the count as an empty span, so indexes still match the inner
    // read.
    bufs[i] = {};
    if (unopened) unopened->push_back(plain.error());
  }
  return *n;
}

zulErr::Status encryptedUdpConn::WriteManyInPlace(std::span<const std::span<uint8_t>> frames,
                                                  size_t head, size_t tail) {
  if (head < kEnvelopeHead || tail < kEnvelopeTail)
    return zulNet::Conn::WriteManyInPlace(frames, head, tail);
  std::span<uint8_t> envelopes[kBatchChunk];
  // Sends at most 64 envelopes per inner call; 150 frames go as 64, 64 and 22. If a chunk fails,
  // the function returns at once, and earlier chunks stay sent.
  for (size_t done = 0; done < frames.size();) {
    const size_t n = std::min(kBatchChunk, frames.size() - done);
    for (size_t i = 0; i < n; ++i) {
      const auto& f = frames[done + i];
      const size_t payload = f.size() - head - tail;
      auto envelope = f.subspan(head - kEnvelopeHead, payload + zulCrypto::kV3Overhead);
      zulCrypto::EncryptV3Into(key_, envelope.subspan(kEnvelopeHead, payload), envelope);
      envelopes[i] = envelope;
    }
    // Head and tail are 0 because each envelope already spans exactly the bytes to send.
    if (auto w = inner_->WriteManyInPlace(std::span<const std::span<uint8_t>>(envelopes, n), 0, 0);
        !w)
      return w;
    done += n;
  }
  return {};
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
  // The key is captured by reference, so it must outlive the returned dialer.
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
