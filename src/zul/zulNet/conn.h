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
#include <vector>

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
  // Several datagrams per call, for the packet path. ReadMany waits for the
  // first datagram as ReadInPlace does, then takes those that have already
  // arrived, up to bufs.size(), without waiting again, and returns how many
  // it took (at least one). Each bufs[i] is narrowed to its datagram's payload
  // where it lies, as ReadInPlace returns it; a datagram that a wrapping
  // connection cannot open leaves its bufs[i] empty, and its error goes to
  // `unopened` (in order; may be null). WriteManyInPlace writes
  // each frame as WriteInPlace does, in order; a failure ends it (the frames
  // before it went out). A socket takes each batch in as few system calls as
  // the platform allows; the plain forms below go one datagram at a time.
  virtual zulErr::Result<size_t> ReadMany(std::span<std::span<uint8_t>> bufs,
                                          std::vector<zulErr::Error>* unopened) {
    (void)unopened;  // a connection that opens datagrams reports them itself
    if (bufs.empty()) return size_t{0};
    auto p = ReadInPlace(bufs[0]);
    if (!p) return zulErr::Fail(p.error());
    bufs[0] = *p;
    return size_t{1};
  }
  virtual zulErr::Status WriteManyInPlace(std::span<const std::span<uint8_t>> frames, size_t head,
                                          size_t tail) {
    for (const auto& f : frames) {
      if (auto w = WriteInPlace(f, head, tail); !w) return zulErr::Fail(w.error());
    }
    return {};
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
  // Waits for the first packet as Read does, then takes those already
  // waiting, up to bufs.size(), without waiting again; each bufs[i] is
  // narrowed to its packet and the count (at least one) returned. The plain
  // form reads one.
  virtual zulErr::Result<size_t> ReadMany(std::span<std::span<uint8_t>> bufs) {
    if (bufs.empty()) return size_t{0};
    auto n = Read(bufs[0]);
    if (!n) return zulErr::Fail(n.error());
    bufs[0] = bufs[0].first(*n);
    return size_t{1};
  }
  virtual zulErr::Status Close() = 0;
};

using PacketDevicePtr = std::shared_ptr<PacketDevice>;

}  // namespace zulNet
