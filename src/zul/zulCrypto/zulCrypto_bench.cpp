// Envelope cost on the tunnel's data path: 1420-byte plaintexts (a full
// datagram at the tunnel MTU), sealed and opened under one key.
#include <benchmark/benchmark.h>

#include <vector>

#include "zul/zulCrypto/zulCrypto.h"

namespace {

constexpr size_t kPlain = 1420;

const zulCrypto::Key& BenchKey() {
  static const zulCrypto::Key key = zulCrypto::Get32PskFromString("benchmark key");
  return key;
}

std::vector<uint8_t> Plain() {
  std::vector<uint8_t> p(kPlain);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 13);
  return p;
}

// The raw cipher as the envelope uses it, for comparison with `openssl speed`.
void BM_Aes256Ctr(benchmark::State& state) {
  auto buf = Plain();
  const uint8_t iv[16] = {1, 2, 3};
  for (auto _ : state) {
    zulCrypto::Aes256Ctr(BenchKey(), std::span<const uint8_t, 16>(iv, 16), buf, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlain));
}
BENCHMARK(BM_Aes256Ctr);

void BM_EncryptV3(benchmark::State& state) {
  const auto plain = Plain();
  for (auto _ : state) {
    auto env = zulCrypto::EncryptV3(BenchKey(), plain);
    benchmark::DoNotOptimize(env.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlain));
}
BENCHMARK(BM_EncryptV3);

void BM_DecryptV3(benchmark::State& state) {
  const auto env = zulCrypto::EncryptV3(BenchKey(), Plain());
  for (auto _ : state) {
    auto plain = zulCrypto::DecryptV3(BenchKey(), env);
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlain));
}
BENCHMARK(BM_DecryptV3);

// Allocation-free forms: seal in place, then open in place (two passes per iteration).
void BM_SealOpenInPlace(benchmark::State& state) {
  std::vector<uint8_t> buf(kPlain + zulCrypto::kV3Overhead);
  const auto plain = Plain();
  std::copy(plain.begin(), plain.end(), buf.begin() + 16);
  for (auto _ : state) {
    const size_t n = zulCrypto::EncryptV3Into(
        BenchKey(), std::span<const uint8_t>(buf).subspan(16, kPlain), buf);
    auto view = zulCrypto::DecryptV3InPlace(BenchKey(), std::span(buf).first(n));
    if (!view) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(view->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlain * 2));
}
BENCHMARK(BM_SealOpenInPlace);

void BM_EncryptV3Into(benchmark::State& state) {
  std::vector<uint8_t> buf(kPlain + zulCrypto::kV3Overhead);
  const auto plain = Plain();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zulCrypto::EncryptV3Into(BenchKey(), plain, buf));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlain));
}
BENCHMARK(BM_EncryptV3Into);

// Opening in place changes the buffer, so each pass opens a copy of the envelope
// kept aside; the copy is included in the time.
void BM_DecryptV3InPlace(benchmark::State& state) {
  const auto env = zulCrypto::EncryptV3(BenchKey(), Plain());
  std::vector<uint8_t> work(env.size());
  for (auto _ : state) {
    std::copy(env.begin(), env.end(), work.begin());
    auto view = zulCrypto::DecryptV3InPlace(BenchKey(), work);
    if (!view) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(view->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlain));
}
BENCHMARK(BM_DecryptV3InPlace);

}  // namespace

BENCHMARK_MAIN();
