// A packet device in memory, for tests of the tunnel: what a test injects is
// read by the tunnel as if an application had sent it; what the tunnel writes
// is kept for the test. Close wakes a blocked Read; reads and writes after it
// fail with "bad file descriptor", as those of a closed device do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zul/zulNet/conn.h"

namespace kwVpnTesting {

class PacketDeviceFake : public zulNet::PacketDevice {
 public:
  zulErr::Result<size_t> Read(std::span<uint8_t> buf) override;
  zulErr::Result<size_t> Write(std::span<const uint8_t> packet) override;
  // As the kernel device: the first packet waited for, then those already
  // injected (an injected read error is the next call's).
  zulErr::Result<size_t> ReadMany(std::span<std::span<uint8_t>> bufs) override;
  zulErr::Status Close() override;

  // One packet for the tunnel to read.
  void Inject(std::vector<uint8_t> packet);
  // Packets that arrive together (a burst a batch read takes at once).
  void InjectBurst(std::vector<std::vector<uint8_t>> packets);
  // Reads that returned more than one packet.
  uint64_t BatchReads();
  // The next read fails with this text.
  void InjectReadError(std::string text);
  // Packets written by the tunnel so far.
  std::vector<std::vector<uint8_t>> Written();
  // Whether written packets are kept (on) or only counted (benchmarks).
  void KeepWritten(bool keep);
  uint64_t WrittenCount();
  // Waits (real time) until at least n packets were written.
  bool WaitWritten(uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Waits until the injected packets have all been read.
  bool WaitDrained(std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool Closed();
  int CloseCount();

 private:
  struct item {
    std::vector<uint8_t> packet;
    std::optional<std::string> err;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<item> in_;
  std::vector<std::vector<uint8_t>> out_;
  uint64_t written_ = 0;
  uint64_t batchReads_ = 0;
  bool keep_ = true;
  bool closed_ = false;
  int closeCount_ = 0;
};

}  // namespace kwVpnTesting
