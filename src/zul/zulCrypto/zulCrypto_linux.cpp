// OpenSSL 3 libcrypto backend.
#include <openssl/core_dispatch.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "zul/zulCrypto/zulCrypto.h"
#include "zul/zulCrypto/zulCryptoOpenssl_linux.h"

namespace zulCrypto {
namespace {

// Panics with the caller's label followed by the text of the oldest error in this thread's OpenSSL
// error queue. The text is cut to fit the 256-byte buffer. It never returns, so callers use it as
// the exit after any OpenSSL call that did not return 1.
[[noreturn]] void Fatal(const char* what) {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  zulErr::Panic(zulErr::Error(std::string("[zulCrypto] ") + what + ": " + buf));
}

// Deleters so the unique_ptrs below release each OpenSSL context with its own free function.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Fetched once and kept for the process (it also keeps its provider loaded).
const EVP_CIPHER* AesCtr() {
  // The lambda runs once, through the thread-safe start-up of a function-local static. A failed
  // fetch is fatal, so every caller of AesCtr gets a non-null cipher.
  static const EVP_CIPHER* cipher = [] {
    const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
    if (!c) Fatal("AES-256-CTR unavailable");
    return c;
  }();
  return cipher;
}

// The provider's own functions for AES-256-CTR.
struct ProviderCtr {
  // Entry points copied from the provider's dispatch table. Either all four are set and ok() is
  // true, or Direct() resets the whole struct to empty, so callers test ok() alone.
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* einit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  void* provctx = nullptr;
  bool ok() const { return newctx && freectx && einit && update; }
};

// Walks a colon-separated name list and compares each entry to `want`, ignoring case, but only
// when the lengths are equal. For example, "id-aes256-CTR:AES-256-CTR" matches on its second
// entry, while an entry "AES-256-CTR-X" is skipped because it is longer. A null list reads as
// empty and gives false.
bool NamesInclude(const char* names, std::string_view want) {
  std::string_view all(names ? names : "");
  while (!all.empty()) {
    const size_t colon = all.find(':');
    std::string_view one = all.substr(0, colon);
    if (one.size() == want.size() && strncasecmp(one.data(), want.data(), want.size()) == 0)
      return true;
    // No colon left means the last entry has just been checked.
    if (colon == std::string_view::npos) break;
    all.remove_prefix(colon + 1);
  }
  return false;
}

// Resolved once per process. It asks the provider behind the fetched EVP cipher for its cipher
// table, copies four entry points of the first algorithm whose names include AES-256-CTR, and
// keeps the provider context that newctx needs. A missing provider or a partial table leaves an
// empty struct, which makes DirectAvailable() false and sends Aes256Ctr down the EVP path.
const ProviderCtr& Direct() {
  static const ProviderCtr direct = [] {
    ProviderCtr p;
    const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(AesCtr());
    if (!prov) return p;
    int noCache = 0;
    // The returned table ends with an entry whose names are null, and it is handed back with
    // unquery once read.
    const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &noCache);
    for (const OSSL_ALGORITHM* a = algs; a && a->algorithm_names; ++a) {
      if (!NamesInclude(a->algorithm_names, "AES-256-CTR")) continue;
      // A dispatch list ends at function id 0. Ids other than the four cases are ignored.
      for (const OSSL_DISPATCH* f = a->implementation; f && f->function_id != 0; ++f) {
        switch (f->function_id) {
          case OSSL_FUNC_CIPHER_NEWCTX:
            p.newctx = OSSL_FUNC_cipher_newctx(f);
            break;
          case OSSL_FUNC_CIPHER_FREECTX:
            p.freectx = OSSL_FUNC_cipher_freectx(f);
            break;
          case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
            p.einit = OSSL_FUNC_cipher_encrypt_init(f);
            break;
          case OSSL_FUNC_CIPHER_UPDATE:
            p.update = OSSL_FUNC_cipher_update(f);
            break;
        }
      }
      // Only the first algorithm whose names match is read.
      break;
    }
    if (algs) OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
    p.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
    // A partial set is dropped entirely, so no caller can reach a null entry point through an ok()
    // struct.
    if (!p.ok()) p = ProviderCtr{};
    return p;
  }();
  return direct;
}

// Per-thread cipher state keeping the key schedule of the last key used: the
// tunnel seals and opens thousands of datagrams under one key, and expanding
// the key for each would cost as much as the cipher. Each call sets its own IV.
struct EvpThreadCipher {
  // `ctx` can be null if allocation failed; the caller checks it on every use. `key` and `keyed`
  // record the key the context was last set up with.
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx{EVP_CIPHER_CTX_new()};
  Key key{};
  bool keyed = false;
  // Wipes this thread's copy of the key when the thread ends.
  ~EvpThreadCipher() { OPENSSL_cleanse(key.data(), key.size()); }
};

struct DirectThreadCipher {
  // Provider context, created on this thread's first call and released through the provider's
  // freectx when the thread ends.
  void* ctx = nullptr;
  Key key{};
  bool keyed = false;
  ~DirectThreadCipher() {
    if (ctx) Direct().freectx(ctx);
    OPENSSL_cleanse(key.data(), key.size());
  }
};

void Digest(const EVP_MD* md, const char* name, std::span<const uint8_t> bytes, uint8_t* out,
            unsigned want) {
  // Keeps one digest context per thread, reset by each call to the requested algorithm. A failed
  // step, or a digest length other than `want`, is fatal, so on return the whole fixed-size output
  // has been written.
  static thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
  unsigned len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &len) != 1 || len != want)
    Fatal(name);
}

void CheckSizes(std::span<const uint8_t> in, std::span<uint8_t> out) {
  // Panics instead of returning, so neither path writes past `out` or leaves part of it unset.
  if (in.size() != out.size())
    zulErr::Panic("[zulCrypto.Aes256Ctr] input and output differ in size");
}

// Lengths of the OpenSSL calls are int: large inputs go in pieces (the counter
// carries on from one piece to the next).
constexpr size_t kPiece = size_t{1} << 30;

}  // namespace

namespace openssl {

// Re-keys only when this thread's context was last set up with a different key, found by comparing
// all 32 bytes. Otherwise the init call passes only the IV. That keeps the expanded key and
// restarts the counter at the new IV.
void Aes256CtrEvp(const Key& key, std::span<const uint8_t, 16> iv, std::span<const uint8_t> in,
                  std::span<uint8_t> out) {
  CheckSizes(in, out);
  thread_local EvpThreadCipher tc;
  EVP_CIPHER_CTX* ctx = tc.ctx.get();
  if (!ctx) Fatal("EVP_CIPHER_CTX_new");
  if (!tc.keyed || std::memcmp(tc.key.data(), key.data(), key.size()) != 0) {
    // Cleared before the init so that a failed init, which panics, leaves no stale key match
    // behind for the next call on this thread.
    tc.keyed = false;
    if (EVP_EncryptInit_ex2(ctx, AesCtr(), key.data(), iv.data(), nullptr) != 1)
      Fatal("EVP_EncryptInit_ex2");
    tc.key = key;
    tc.keyed = true;
  } else if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv.data(), nullptr) != 1) {
    Fatal("EVP_EncryptInit_ex2");
  }
  // Each piece is at most 2^30 bytes, so its length fits in an int. A 3 GiB input takes three
  // calls, and the counter continues from one piece to the next.
  for (size_t done = 0; done < in.size();) {
    const int n = static_cast<int>(std::min(in.size() - done, kPiece));
    int outl = 0;
    // CTR is a stream mode, so each update must give out exactly as many bytes as it took in. Any
    // other count is fatal.
    if (EVP_EncryptUpdate(ctx, out.data() + done, &outl, in.data() + done, n) != 1 || outl != n)
      Fatal("EVP_EncryptUpdate");
    done += static_cast<size_t>(n);
  }
}

bool DirectAvailable() {
  return Direct().ok();
}

// Uses the same per-thread key caching and the same pieces as the EVP path, but calls the
// provider's functions directly. Callers must check DirectAvailable() first, because an empty
// ProviderCtr holds null pointers.
void Aes256CtrDirect(const Key& key, std::span<const uint8_t, 16> iv, std::span<const uint8_t> in,
                     std::span<uint8_t> out) {
  CheckSizes(in, out);
  const ProviderCtr& p = Direct();
  thread_local DirectThreadCipher tc;
  if (!tc.ctx) {
    tc.ctx = p.newctx(p.provctx);
    if (!tc.ctx) Fatal("AES-256-CTR newctx");
  }
  if (!tc.keyed || std::memcmp(tc.key.data(), key.data(), key.size()) != 0) {
    // Cleared first for the same reason as on the EVP path: a failed init panics and must not
    // leave a key match behind.
    tc.keyed = false;
    if (p.einit(tc.ctx, key.data(), key.size(), iv.data(), 16, nullptr) != 1)
      Fatal("AES-256-CTR init");
    tc.key = key;
    tc.keyed = true;
  } else if (p.einit(tc.ctx, nullptr, 0, iv.data(), 16, nullptr) != 1) {
    Fatal("AES-256-CTR init");
  }
  for (size_t done = 0; done < in.size();) {
    const size_t n = std::min(in.size() - done, kPiece);
    size_t outl = 0;
    // update takes the output capacity and the input length as separate arguments. Both are n,
    // because CTR output is the same size as its input.
    if (p.update(tc.ctx, out.data() + done, &outl, n, in.data() + done, n) != 1 || outl != n)
      Fatal("AES-256-CTR update");
    done += n;
  }
}

}  // namespace openssl

void Aes256Ctr(const Key& key, std::span<const uint8_t, 16> iv, std::span<const uint8_t> in,
               std::span<uint8_t> out) {
  // The choice is made once per process, so every later call in every thread takes the same path.
  static const bool direct = openssl::DirectAvailable();
  if (direct)
    openssl::Aes256CtrDirect(key, iv, in, out);
  else
    openssl::Aes256CtrEvp(key, iv, in, out);
}

std::array<uint8_t, 64> Sha512(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 64> d;
  Digest(EVP_sha512(), "SHA512", bytes, d.data(), 64);
  return d;
}

std::array<uint8_t, 16> Md5(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 16> d;
  Digest(EVP_md5(), "MD5", bytes, d.data(), 16);
  return d;
}

}  // namespace zulCrypto
