/*
 * Answers, per packet id, whether it was seen recently, keeping ids in two IdSet generations
 * behind one mutex. AddPacketIdAndIsRepeat records each id in current_ and also consults
 * previous_. RunCleanup is called by the gcThread loop every kRepeatCheckPeriod, or directly by
 * tests; it retires the older generation by a swap and a clear. Close empties both sets and asks
 * the task to stop; after it, adds and clean-ups do nothing.
 */
#include "Velmar/kwVpn/kwVpnCommon/packetIdRepeatChecker.h"

#include <algorithm>

namespace kwVpnCommon {

namespace {
constexpr size_t kMinSlots = 1024;
// Bit 32 marks a slot as used, so id 0 is stored as 1 << 32 and stays distinct from an empty slot
// (0).
constexpr uint64_t kUsed = uint64_t(1) << 32;
}  // namespace

IdSet::IdSet() : slots_(kMinSlots, 0), mask_(kMinSlots - 1) {}

size_t IdSet::slotOf(uint32_t id) const {
  // Fibonacci hashing spreads consecutive sequence ids over the table.
  return static_cast<size_t>((uint64_t(id) * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
}

bool IdSet::Contains(uint32_t id) const {
  const uint64_t want = id | kUsed;
  // The loop ends because FindOrInsert keeps at least half the slots empty, so every probe run
  // reaches a 0.
  for (size_t i = slotOf(id);; i = (i + 1) & mask_) {
    const uint64_t s = slots_[i];
    if (s == want) return true;
    if (s == 0) return false;
  }
}

void IdSet::Insert(uint32_t id) {
  (void)FindOrInsert(id);
}

bool IdSet::FindOrInsert(uint32_t id) {
  // Grows before inserting so at most half the slots are filled: with 1024 slots, count 511 passes
  // ((511+1)*2 = 1024), while count 512 doubles the table.
  if ((count_ + 1) * 2 > slots_.size()) grow();
  const uint64_t want = id | kUsed;
  for (size_t i = slotOf(id);; i = (i + 1) & mask_) {
    uint64_t& s = slots_[i];
    if (s == want) return true;
    if (s == 0) {
      s = want;
      ++count_;
      return false;
    }
  }
}

void IdSet::grow() {
  std::vector<uint64_t> old;
  old.swap(slots_);
  slots_.assign(old.size() * 2, 0);
  mask_ = slots_.size() - 1;
  count_ = 0;
  // count_ was reset, so these Inserts never trigger another grow; the cast drops the used bit and
  // gives back the id.
  for (uint64_t s : old)
    if (s) Insert(static_cast<uint32_t>(s));
}

void IdSet::Clear() {
  // Keep a table sized for what the last generation held; drop the rest.
  size_t want = kMinSlots;
  while (want < count_ * 4) want *= 2;
  // Example: after 3000 ids, want climbs 1024, 2048, 4096, 8192, 16384 (the first that is at least
  // 12000). A table over 32768 slots is replaced by one of 16384; a smaller table is zeroed in
  // place.
  if (slots_.size() > want * 2) {
    slots_.assign(want, 0);
    mask_ = want - 1;
  } else {
    std::fill(slots_.begin(), slots_.end(), 0);
  }
  count_ = 0;
}

PacketIdRepeatCheck::PacketIdRepeatCheck(Clock& clock)
    : clock_(clock), gc_([this](std::stop_token st) { gcThread(st); }) {}

// gc_ is declared last, so it is destroyed first. A jthread's destructor joins, so the task ends
// before the mutex and sets it uses go away.
PacketIdRepeatCheck::~PacketIdRepeatCheck() {
  Close();
  gc_.request_stop();
}

bool PacketIdRepeatCheck::AddPacketIdAndIsRepeat(uint32_t id) {
  std::lock_guard lock(locker_);
  if (isClose_) return false;
  // Recorded as seen now in any case: a repeat refreshes its time.
  if (current_.FindOrInsert(id)) return true;
  // An id found only in previous_ was just copied into current_ above; that copy is the refresh.
  return previous_.Contains(id);
}

void PacketIdRepeatCheck::Close() {
  {
    std::lock_guard lock(locker_);
    if (isClose_) return;
    isClose_ = true;
    current_ = IdSet();
    previous_ = IdSet();
  }
  gc_.request_stop();  // the task ends now rather than at its next wake-up
}

void PacketIdRepeatCheck::RunCleanup() {
  std::lock_guard lock(locker_);
  if (isClose_) return;
  // After the swap, current_ holds the oldest generation, which Clear empties for reuse. The
  // generation just filled becomes previous_, so its ids survive one more period.
  std::swap(previous_, current_);
  current_.Clear();
}

size_t PacketIdRepeatCheck::SizeForTest() {
  std::lock_guard lock(locker_);
  return current_.Size() + previous_.Size();
}

void PacketIdRepeatCheck::gcThread(std::stop_token stop) {
  // Each wake-up runs one clean-up unless the checker is closed; the loop ends when SleepFor
  // returns false.
  while (clock_.SleepFor(kRepeatCheckPeriod, stop)) {
    {
      std::lock_guard lock(locker_);
      if (isClose_) return;
    }
    RunCleanup();
  }
}

std::unique_ptr<PacketIdRepeatCheck> NewIdRepeatChecker(Clock& clock) {
  return std::make_unique<PacketIdRepeatCheck>(clock);
}

}  // namespace kwVpnCommon
