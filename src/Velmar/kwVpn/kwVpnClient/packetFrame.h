// An IP packet in a buffer of its own, with the room a server link needs around
// it to send the packet without copying it: the tunnel reads a device packet
// straight into a frame, and the link writes its header and seals the datagram
// around the packet where it lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "Velmar/kwVpn/kwVpnClient/endToEndConn.h"

namespace kwVpnClient {

class PacketFrame {
 public:
  PacketFrame() = default;

  // Room for a packet of up to `capacity` bytes; nothing is zeroed.
  static PacketFrame WithCapacity(size_t capacity) {
    PacketFrame f;
    f.bytes_ = std::make_unique_for_overwrite<uint8_t[]>(kFrameHead + capacity + kFrameTail);
    f.capacity_ = capacity;
    return f;
  }

  // Where a packet is read to; SetSize(n) then marks its first n bytes as the packet.
  std::span<uint8_t> Room() const {
    return bytes_ ? std::span<uint8_t>(bytes_.get() + kFrameHead, capacity_) : std::span<uint8_t>();
  }
  void SetSize(size_t n) { size_ = n <= capacity_ ? n : capacity_; }

  std::span<uint8_t> Packet() const { return Room().first(size_); }
  // The packet with its room: what WriteDataInPlace takes.
  std::span<uint8_t> Frame() const {
    return bytes_ ? std::span<uint8_t>(bytes_.get(), kFrameHead + size_ + kFrameTail)
                  : std::span<uint8_t>();
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

}  // namespace kwVpnClient
