// Drops duplicated data packets of one server link: an id seen within the last
// 5 to 10 seconds is a repeat.
//
// Ids live in two generations of an open-addressing set. Every 5 seconds the
// clean-up task retires the older generation and starts a new one, so an id is
// remembered for at least 5 and at most 10 seconds after it was last seen; a
// repeat refreshes it into the current generation. One lock guards both; the
// owner is the link's receiving side plus the clean-up task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Velmar/kwVpn/kwVpnCommon/clock.h"

namespace kwVpnCommon {

inline constexpr std::chrono::seconds kRepeatCheckPeriod{5};

// A set of unsigned 32-bit ids with cheap clearing.
class IdSet {
 public:
  IdSet();
  bool Contains(uint32_t id) const;
  void Insert(uint32_t id);
  // Inserts id; whether it was there already (one probe sequence for both).
  bool FindOrInsert(uint32_t id);
  // Empties the set, giving back memory after a burst.
  void Clear();
  size_t Size() const { return count_; }

 private:
  void grow();
  size_t slotOf(uint32_t id) const;
  std::vector<uint64_t> slots_;  // 0 empty, else id | 1 << 32
  size_t mask_ = 0;
  size_t count_ = 0;
};

class PacketIdRepeatCheck {
 public:
  // Starts the clean-up task on `clock`.
  explicit PacketIdRepeatCheck(Clock& clock = SystemClock());
  ~PacketIdRepeatCheck();
  PacketIdRepeatCheck(const PacketIdRepeatCheck&) = delete;
  PacketIdRepeatCheck& operator=(const PacketIdRepeatCheck&) = delete;

  // True when id was seen within the window; records it as seen now either way.
  // Always false after Close.
  bool AddPacketIdAndIsRepeat(uint32_t id);
  // Stops the checker and forgets every id; always succeeds, any number of times.
  void Close();

  // One clean-up step (what the task does every 5 seconds).
  void RunCleanup();
  size_t SizeForTest();

 private:
  void gcThread(std::stop_token stop);

  Clock& clock_;
  std::mutex locker_;
  IdSet current_;
  IdSet previous_;
  bool isClose_ = false;
  std::jthread gc_;  // last: starts after the fields above exist
};

std::unique_ptr<PacketIdRepeatCheck> NewIdRepeatChecker(Clock& clock = SystemClock());

}  // namespace kwVpnCommon
