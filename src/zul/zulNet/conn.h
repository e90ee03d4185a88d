// The shapes through which the tunnel client reaches the network without
// knowing the platform: a datagram connection to one remote address, a dialer
// that makes one, and the packet device.
//
// Error texts keep the usual English wording of the network layer (the
// constants in zulNet.h), because the tunnel reacts to parts of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/zulNet.h"

namespace zulNet {

// An absolute point on the steady clock; kNoDeadline clears a deadline.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline{};

// One connected datagram socket (or anything that behaves like one). Read and
// Write may run at the same time on different threads; Close wakes a blocked
// Read, which then fails with a text holding kUseOfClosed, as does every later
// call. Close may be called more than once.
class Conn {
 public:
  virtual ~Conn() = default;
  // One datagram into buf; its length.
  virtual zulErr::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // buf as one datagram; the number of bytes of buf written.
  virtual zulErr::Result<size_t> Write(std::span<const uint8_t> buf) = 0;
  // Zero-copy forms for the packet path. ReadInPlace reads one datagram into
  // buf and returns its payload where it lies in buf (a connection that wraps
  // datagrams returns the opened body without moving it to the front).
  // WriteInPlace writes frame[head, frame.size() - tail) as one datagram; the
  // `head` bytes in front and `tail` bytes behind are room in which such a
  // connection builds its envelope in place, and every byte of the frame may
  // be changed. The plain forms below simply read and write.
  virtual zulErr::Result<std::span<uint8_t>> ReadInPlace(std::span<uint8_t> buf) {
    auto n = Read(buf);
    if (!n) return zulErr::Fail(n.error());
    return buf.first(*n);
  }
  virtual zulErr::Result<size_t> WriteInPlace(std::span<uint8_t> frame, size_t head, size_t tail) {
    return Write(frame.subspan(head, frame.size() - head - tail));
  }
  virtual zulErr::Status Close() = 0;
  // "host:port" texts.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual zulErr::Status SetDeadline(Deadline t) = 0;
  virtual zulErr::Status SetReadDeadline(Deadline t) = 0;
  virtual zulErr::Status SetWriteDeadline(Deadline t) = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

// (network, "host:port") -> connection. network is "udp" or "tcp".
using Dialer =
    std::function<zulErr::Result<ConnPtr>(std::string_view network, std::string_view address)>;

// The tunnel device: each Read yields one IP packet, each Write takes one.
// Read and Write may run on different threads; Close wakes a blocked Read.
class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  virtual zulErr::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual zulErr::Result<size_t> Write(std::span<const uint8_t> packet) = 0;
  virtual zulErr::Status Close() = 0;
};

using PacketDevicePtr = std::shared_ptr<PacketDevice>;

}  // namespace zulNet
