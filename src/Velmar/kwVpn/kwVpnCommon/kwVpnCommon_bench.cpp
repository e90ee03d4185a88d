// The repeat checker at the rate of a busy link: new sequence ids one after the
// other, with the generation swap of the clean-up task every 100,000 ids, so
// the window always holds between 100,000 and 200,000 ids. The clean-up runs in
// the timed loop (it is part of the steady state); its clock is a manual one, so
// the task itself never wakes.
#include <benchmark/benchmark.h>

#include "Velmar/kwVpn/kwVpnCommon/clock.h"
#include "Velmar/kwVpn/kwVpnCommon/packetIdRepeatChecker.h"
#include "Velmar/kwVpn/kwVpnTesting/testClock.h"

namespace {

using kwVpnCommon::PacketIdRepeatCheck;
using kwVpnTesting::TestClock;

constexpr uint32_t kWindow = 100000;

void BM_RepeatCheckAddSteady(benchmark::State& state) {
  TestClock clock;
  PacketIdRepeatCheck c(clock);
  uint32_t id = 0;
  // Fill the window first.
  for (uint32_t i = 0; i < 2 * kWindow; ++i, ++id) {
    c.AddPacketIdAndIsRepeat(id);
    if (id % kWindow == kWindow - 1) c.RunCleanup();
  }
  size_t repeats = 0;
  for (auto _ : state) {
    repeats += c.AddPacketIdAndIsRepeat(id);
    if (id % kWindow == kWindow - 1) c.RunCleanup();
    ++id;
  }
  if (repeats) state.SkipWithError("a new id was taken for a repeat");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["window"] = static_cast<double>(c.SizeForTest());
}
BENCHMARK(BM_RepeatCheckAddSteady);

// The same window, every id arriving twice (a duplicated link): half the adds
// are repeats.
void BM_RepeatCheckAddDuplicated(benchmark::State& state) {
  TestClock clock;
  PacketIdRepeatCheck c(clock);
  uint32_t n = 0;
  for (uint32_t i = 0; i < 4 * kWindow; ++i, ++n) {
    c.AddPacketIdAndIsRepeat(n / 2);
    if ((n / 2) % kWindow == kWindow - 1 && n % 2) c.RunCleanup();
  }
  size_t repeats = 0;
  for (auto _ : state) {
    repeats += c.AddPacketIdAndIsRepeat(n / 2);
    if ((n / 2) % kWindow == kWindow - 1 && n % 2) c.RunCleanup();
    ++n;
  }
  benchmark::DoNotOptimize(repeats);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RepeatCheckAddDuplicated);

}  // namespace

BENCHMARK_MAIN();
