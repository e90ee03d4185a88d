// Windows CNG (bcrypt) backend. CNG has no counter mode, so AES-256-CTR is built
// here on its AES-ECB block primitive: a run of counter blocks is encrypted in
// one call and XORed onto the data.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "zul/zulCrypto/zulCrypto.h"
#include "zul/zulSys/UniqueHandle.h"

namespace zulCrypto {
namespace {

[[noreturn]] void Fatal(const char* what, NTSTATUS st) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "[zulCrypto] %s failed: NTSTATUS 0x%08lx", what,
                static_cast<unsigned long>(st));
  zulErr::Panic(zulErr::Error(buf));
}

void Check(NTSTATUS st, const char* what) {
  if (st < 0) Fatal(what, st);
}

// Owners of the CNG handles: each kind has its own close call.
struct AlgTraits {
  using Type = BCRYPT_ALG_HANDLE;
  static constexpr BCRYPT_ALG_HANDLE kNone = nullptr;
  static bool Valid(BCRYPT_ALG_HANDLE h) { return h != nullptr; }
  static void Close(BCRYPT_ALG_HANDLE h) noexcept { BCryptCloseAlgorithmProvider(h, 0); }
};
struct KeyTraits {
  using Type = BCRYPT_KEY_HANDLE;
  static constexpr BCRYPT_KEY_HANDLE kNone = nullptr;
  static bool Valid(BCRYPT_KEY_HANDLE h) { return h != nullptr; }
  static void Close(BCRYPT_KEY_HANDLE h) noexcept { BCryptDestroyKey(h); }
};
struct HashTraits {
  using Type = BCRYPT_HASH_HANDLE;
  static constexpr BCRYPT_HASH_HANDLE kNone = nullptr;
  static bool Valid(BCRYPT_HASH_HANDLE h) { return h != nullptr; }
  static void Close(BCRYPT_HASH_HANDLE h) noexcept { BCryptDestroyHash(h); }
};
using UniqueAlg = zulSys::UniqueHandle<AlgTraits>;
using UniqueKey = zulSys::UniqueHandle<KeyTraits>;
using UniqueHash = zulSys::UniqueHandle<HashTraits>;

// An algorithm provider; the callers keep theirs open for the process.
UniqueAlg OpenProvider(const wchar_t* alg, bool ecb) {
  BCRYPT_ALG_HANDLE raw = nullptr;
  Check(BCryptOpenAlgorithmProvider(&raw, alg, nullptr, 0), "BCryptOpenAlgorithmProvider");
  UniqueAlg h(raw);
  if (ecb) {
    Check(BCryptSetProperty(h.get(), BCRYPT_CHAINING_MODE,
                            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB)),
                            sizeof(BCRYPT_CHAIN_MODE_ECB), 0),
          "BCryptSetProperty(ECB)");
  }
  return h;
}

BCRYPT_ALG_HANDLE AesEcb() {
  static const UniqueAlg p = OpenProvider(BCRYPT_AES_ALGORITHM, true);
  return p.get();
}

// One key object per thread, kept for the last key used: the tunnel seals and
// opens thousands of datagrams under one key.
class ThreadKey {
 public:
  ~ThreadKey() { Reset(); }
  BCRYPT_KEY_HANDLE For(const Key& key) {
    if (h_ && std::memcmp(key_.data(), key.data(), key.size()) == 0) return h_.get();
    Reset();
    BCRYPT_KEY_HANDLE raw = nullptr;
    Check(BCryptGenerateSymmetricKey(AesEcb(), &raw, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                     static_cast<ULONG>(key.size()), 0),
          "BCryptGenerateSymmetricKey");
    h_.reset(raw);
    key_ = key;
    return h_.get();
  }

 private:
  void Reset() {
    h_.reset();
    SecureZeroMemory(key_.data(), key_.size());
  }
  UniqueKey h_;
  Key key_{};
};

// The calling thread's ThreadKey. It lives in a fiber-local slot whose callback
// frees it when the thread ends: mingw's thread_local objects with destructors
// can run those destructors after their storage is gone.
void CALLBACK FreeThreadKey(void* p) {
  delete static_cast<ThreadKey*>(p);
}

ThreadKey& CurrentThreadKey() {
  static const DWORD slot = [] {
    DWORD s = FlsAlloc(FreeThreadKey);
    if (s == FLS_OUT_OF_INDEXES) Fatal("FlsAlloc", static_cast<NTSTATUS>(GetLastError()));
    return s;
  }();
  auto* tk = static_cast<ThreadKey*>(FlsGetValue(slot));
  if (!tk) {
    tk = new ThreadKey;
    FlsSetValue(slot, tk);
  }
  return *tk;
}

// Adds one to the 16-byte block as a big-endian number (wrapping at 2^128).
inline void Increment(uint8_t* ctr) {
  for (int i = 15; i >= 0; --i)
    if (++ctr[i] != 0) break;
}

template <size_t N>
std::array<uint8_t, N> Digest(const wchar_t* alg, std::span<const uint8_t> bytes) {
  static const UniqueAlg p = OpenProvider(alg, false);
  BCRYPT_HASH_HANDLE raw = nullptr;
  Check(BCryptCreateHash(p.get(), &raw, nullptr, 0, nullptr, 0, 0), "BCryptCreateHash");
  const UniqueHash h(raw);
  size_t done = 0;
  while (done < bytes.size()) {
    const ULONG n = static_cast<ULONG>(std::min<size_t>(bytes.size() - done, 1u << 30));
    Check(BCryptHashData(h.get(), const_cast<PUCHAR>(bytes.data() + done), n, 0), "BCryptHashData");
    done += n;
  }
  std::array<uint8_t, N> out;
  Check(BCryptFinishHash(h.get(), out.data(), static_cast<ULONG>(N), 0), "BCryptFinishHash");
  return out;
}

}  // namespace

void Aes256Ctr(const Key& key, std::span<const uint8_t, 16> iv, std::span<const uint8_t> in,
               std::span<uint8_t> out) {
  if (in.size() != out.size())
    zulErr::Panic("[zulCrypto.Aes256Ctr] input and output differ in size");
  BCRYPT_KEY_HANDLE h = CurrentThreadKey().For(key);
  constexpr size_t kBlocks = 128;  // 2 KiB of key stream per CNG call
  alignas(16) uint8_t counters[kBlocks * 16];
  alignas(16) uint8_t stream[kBlocks * 16];
  uint8_t ctr[16];
  std::memcpy(ctr, iv.data(), 16);
  size_t done = 0;
  while (done < in.size()) {
    const size_t want = std::min(in.size() - done, sizeof stream);
    const size_t blocks = (want + 15) / 16;
    for (size_t b = 0; b < blocks; ++b) {
      std::memcpy(counters + 16 * b, ctr, 16);
      Increment(ctr);
    }
    ULONG got = 0;
    Check(BCryptEncrypt(h, counters, static_cast<ULONG>(blocks * 16), nullptr, nullptr, 0, stream,
                        static_cast<ULONG>(blocks * 16), &got, 0),
          "BCryptEncrypt");
    if (got != blocks * 16) Fatal("BCryptEncrypt (short output)", 0);
    const uint8_t* src = in.data() + done;
    uint8_t* dst = out.data() + done;
    for (size_t i = 0; i < want; ++i) dst[i] = src[i] ^ stream[i];
    done += want;
  }
  SecureZeroMemory(stream, sizeof stream);
}

std::array<uint8_t, 64> Sha512(std::span<const uint8_t> bytes) {
  return Digest<64>(BCRYPT_SHA512_ALGORITHM, bytes);
}

std::array<uint8_t, 16> Md5(std::span<const uint8_t> bytes) {
  return Digest<16>(BCRYPT_MD5_ALGORITHM, bytes);
}

}  // namespace zulCrypto
