/*
 * Implements the in-memory packet device with one mutex and one condition variable shared by every
 * method. Injections append to the in_ queue, reads pop from it, and writes append to out_ or only
 * count. Each state change notifies all waiters, so blocked reads and the test's WaitWritten and
 * WaitDrained wake on the same signal. After Close sets closed_, queued packets are no longer
 * delivered.
 */
#include "Velmar/kwVpn/kwVpnTesting/packetDeviceFake.h"

#include <algorithm>

#include "zul/zulNet/zulNet.h"

namespace kwVpnTesting {

zulErr::Result<size_t> PacketDeviceFake::Read(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !in_.empty(); });
  // Close wins over packets still queued: a closed device fails even while in_ is not empty.
  if (closed_) return zulErr::Fail(std::string(zulNet::kBadFileDescriptor));
  item it = std::move(in_.front());
  in_.pop_front();
  cv_.notify_all();
  if (it.err) return zulErr::Fail(*it.err);
  // A packet longer than buf is cut to buf's size, and the copied length is returned; for example,
  // a 20-byte packet read into an 8-byte buffer returns 8.
  size_t n = std::min(buf.size(), it.packet.size());
  std::copy_n(it.packet.begin(), n, buf.begin());
  return n;
}

zulErr::Result<size_t> PacketDeviceFake::ReadMany(std::span<std::span<uint8_t>> bufs) {
  // An empty buffer list returns 0 at once, without waiting and without checking closed_.
  if (bufs.empty()) return size_t{0};
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !in_.empty(); });
  if (closed_) return zulErr::Fail(std::string(zulNet::kBadFileDescriptor));
  // An error at the head fails the call on its own. An error behind some packets is left for the
  // next call, because the loop stops at it.
  if (in_.front().err) {
    std::string err = *in_.front().err;
    in_.pop_front();
    cv_.notify_all();
    return zulErr::Fail(err);
  }
  size_t got = 0;
  while (got < bufs.size() && !in_.empty() && !in_.front().err) {
    const auto& packet = in_.front().packet;
    const size_t n = std::min(bufs[got].size(), packet.size());
    std::copy_n(packet.begin(), n, bufs[got].begin());
    // Each buffer is narrowed to its packet's length, so the caller learns every packet's size
    // from the spans.
    bufs[got] = bufs[got].first(n);
    in_.pop_front();
    ++got;
  }
  // Only calls that delivered two or more packets count as batch reads.
  if (got > 1) ++batchReads_;
  cv_.notify_all();
  return got;
}

uint64_t PacketDeviceFake::BatchReads() {
  std::lock_guard lock(mu_);
  return batchReads_;
}

void PacketDeviceFake::InjectBurst(std::vector<std::vector<uint8_t>> packets) {
  std::lock_guard lock(mu_);
  for (auto& p : packets) in_.push_back({std::move(p), std::nullopt});
  cv_.notify_all();
}

zulErr::Result<size_t> PacketDeviceFake::Write(std::span<const uint8_t> packet) {
  std::lock_guard lock(mu_);
  if (closed_) return zulErr::Fail(std::string(zulNet::kBadFileDescriptor));
  if (keep_) out_.emplace_back(packet.begin(), packet.end());
  ++written_;
  cv_.notify_all();
  return packet.size();
}

zulErr::Status PacketDeviceFake::Close() {
  std::lock_guard lock(mu_);
  ++closeCount_;
  closed_ = true;
  cv_.notify_all();
  return {};
}

void PacketDeviceFake::Inject(std::vector<uint8_t> packet) {
  std::lock_guard lock(mu_);
  in_.push_back({std::move(packet), std::nullopt});
  cv_.notify_all();
}

void PacketDeviceFake::InjectReadError(std::string text) {
  std::lock_guard lock(mu_);
  in_.push_back({{}, std::move(text)});
  cv_.notify_all();
}

std::vector<std::vector<uint8_t>> PacketDeviceFake::Written() {
  std::lock_guard lock(mu_);
  return out_;
}

void PacketDeviceFake::KeepWritten(bool keep) {
  std::lock_guard lock(mu_);
  keep_ = keep;
}

uint64_t PacketDeviceFake::WrittenCount() {
  std::lock_guard lock(mu_);
  return written_;
}

bool PacketDeviceFake::WaitWritten(uint64_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return written_ >= n; });
}

bool PacketDeviceFake::WaitDrained(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // in_ empties as soon as a reader pops the last packet, which can be before that reader has
  // handled it.
  return cv_.wait_for(lock, limit, [&] { return in_.empty(); });
}

bool PacketDeviceFake::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

int PacketDeviceFake::CloseCount() {
  std::lock_guard lock(mu_);
  return closeCount_;
}

}  // namespace kwVpnTesting
