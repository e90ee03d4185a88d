// OpenSSL 3 libcrypto backend.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "zul/zulCrypto/zulCrypto.h"

namespace zulCrypto {
namespace {

[[noreturn]] void Fatal(const char* what) {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  zulErr::Panic(zulErr::Error(std::string("[zulCrypto] ") + what + ": " + buf));
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

const EVP_CIPHER* AesCtr() {
  static const EVP_CIPHER* cipher = [] {
    const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
    if (!c) Fatal("AES-256-CTR unavailable");
    return c;
  }();
  return cipher;
}

// One cipher context per thread, keeping the key schedule of the last key used:
// the tunnel seals and opens thousands of datagrams under one key, and expanding
// the key for each would cost as much as the cipher. Each call sets its own IV.
struct ThreadCipher {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx{EVP_CIPHER_CTX_new()};
  Key key{};
  bool keyed = false;

  ~ThreadCipher() { OPENSSL_cleanse(key.data(), key.size()); }
};

void Digest(const char* name, std::span<const uint8_t> bytes, uint8_t* out, unsigned want) {
  static thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
  const EVP_MD* md = std::strcmp(name, "SHA512") == 0 ? EVP_sha512() : EVP_md5();
  unsigned len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &len) != 1 || len != want)
    Fatal(name);
}

}  // namespace

void Aes256Ctr(const Key& key, std::span<const uint8_t, 16> iv, std::span<const uint8_t> in,
               std::span<uint8_t> out) {
  if (in.size() != out.size())
    zulErr::Panic("[zulCrypto.Aes256Ctr] input and output differ in size");
  thread_local ThreadCipher tc;
  EVP_CIPHER_CTX* ctx = tc.ctx.get();
  if (!ctx) Fatal("EVP_CIPHER_CTX_new");
  if (!tc.keyed || CRYPTO_memcmp(tc.key.data(), key.data(), key.size()) != 0) {
    if (EVP_EncryptInit_ex2(ctx, AesCtr(), key.data(), iv.data(), nullptr) != 1)
      Fatal("EVP_EncryptInit_ex2");
    tc.key = key;
    tc.keyed = true;
  } else if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv.data(), nullptr) != 1) {
    Fatal("EVP_EncryptInit_ex2");
  }
  // EVP lengths are int: feed large inputs in pieces (the counter carries on).
  size_t done = 0;
  while (done < in.size()) {
    const int n = static_cast<int>(std::min<size_t>(in.size() - done, 1u << 30));
    int outl = 0;
    if (EVP_EncryptUpdate(ctx, out.data() + done, &outl, in.data() + done, n) != 1 || outl != n)
      Fatal("EVP_EncryptUpdate");
    done += static_cast<size_t>(n);
  }
}

std::array<uint8_t, 64> Sha512(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 64> d;
  Digest("SHA512", bytes, d.data(), 64);
  return d;
}

std::array<uint8_t, 16> Md5(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 16> d;
  Digest("MD5", bytes, d.data(), 16);
  return d;
}

}  // namespace zulCrypto
