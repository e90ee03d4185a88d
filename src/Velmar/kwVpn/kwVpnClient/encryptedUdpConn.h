// The encrypted UDP transport: every datagram to and from a VPN server is one
// V3 envelope (IV, sealed VPN packet, sealed check value) under the tunnel key.
// A VPN packet of n bytes travels as a datagram of n + 20 bytes.
#pragma once

#include <memory>

#include "zul/zulCrypto/zulCrypto.h"
#include "zul/zulNet/conn.h"

namespace kwVpnClient {

// Room an encrypted connection needs around a payload to seal it in place
// (WriteInPlace): the IV in front, the check value behind.
inline constexpr size_t kEnvelopeHead = zulCrypto::kIvSize;
inline constexpr size_t kEnvelopeTail = zulCrypto::kMagicSize;

// Seals on write and opens on read; every other operation is the inner
// connection's. No mutable state of its own: one reader and any number of
// writers may use it at once when the inner connection allows that. The key is
// shared, never copied: it must outlive the connection.
class encryptedUdpConn : public zulNet::Conn {
 public:
  encryptedUdpConn(zulNet::ConnPtr inner, const zulCrypto::Key& key)
      : inner_(std::move(inner)), key_(key) {}

  // One datagram into buf, opened in place; the plaintext's length. A datagram
  // that does not open is this read's error ("[zulCrypto.DecryptV3] ..."), buf
  // then holds the received ciphertext; the next read takes the next datagram.
  zulErr::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Seals buf and writes the envelope in one write; reports buf's length.
  zulErr::Result<size_t> Write(std::span<const uint8_t> buf) override;
  // As Read, returning the plaintext where it was opened (buf[16..]): no copy.
  zulErr::Result<std::span<uint8_t>> ReadInPlace(std::span<uint8_t> buf) override;
  // Seals the payload where it lies when the frame has kEnvelopeHead bytes of
  // room in front and kEnvelopeTail behind (else as Write); reports the
  // payload's length.
  zulErr::Result<size_t> WriteInPlace(std::span<uint8_t> frame, size_t head, size_t tail) override;
  // The inner connection's batch, each datagram opened in place; one that
  // does not open leaves its view empty and its error (as Read's) in
  // `unopened`; the batch goes on.
  zulErr::Result<size_t> ReadMany(std::span<std::span<uint8_t>> bufs,
                                  std::vector<zulErr::Error>* unopened) override;
  // Each payload sealed where it lies (room as WriteInPlace needs), then the
  // whole batch handed to the inner connection at once.
  zulErr::Status WriteManyInPlace(std::span<const std::span<uint8_t>> frames, size_t head,
                                  size_t tail) override;
  zulErr::Status Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  zulErr::Status SetDeadline(zulNet::Deadline t) override { return inner_->SetDeadline(t); }
  zulErr::Status SetReadDeadline(zulNet::Deadline t) override { return inner_->SetReadDeadline(t); }
  zulErr::Status SetWriteDeadline(zulNet::Deadline t) override {
    return inner_->SetWriteDeadline(t);
  }

  const zulNet::ConnPtr& Inner() const { return inner_; }

 private:
  zulNet::ConnPtr inner_;
  const zulCrypto::Key& key_;
};

// A dialer whose "udp" connections are encryptedUdpConn over those of `dialer`.
// Any other network fails with "only support udp get <network>" without dialing.
zulNet::Dialer NewEncryptedUdpDialer(zulNet::Dialer dialer, const zulCrypto::Key& key);

}  // namespace kwVpnClient
