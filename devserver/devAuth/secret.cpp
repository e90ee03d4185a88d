/*
 * Provides the server key file and keyed digests. LoadOrCreateKeyFile returns the stored 32-byte
 * key, or creates one so that concurrent starters end up with the same file. HmacSha256Hex signs
 * text under that key, and ConstantTimeEqual compares digests without timing depending on where
 * they differ.
 */
#include "devserver/devAuth/secret.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zul/zulBinary/zulBinary.h"
#include "zul/zulRand/zulRand.h"
#include "zul/zulSys/zulSys.h"

namespace devAuth {

std::string HmacSha256Hex(const Key& key, std::string_view message) {
  // For SHA-256, HMAC sets len to 32, which gives 64 hex characters.
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &len) == nullptr) {
    zulErr::Panic("[devAuth.HmacSha256Hex] HMAC fail");
  }
  return zulBinary::HexLower(std::span<const uint8_t>(mac, len));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths are compared openly; only the bytes are compared in constant time. Two empty texts are
  // equal without calling CRYPTO_memcmp.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

zulErr::Result<Key> readKey(const std::filesystem::path& path) {
  zulSys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return zulErr::Fail("[devAuth.LoadOrCreateKeyFile] open " + path.string() + ": " +
                        zulSys::SystemErrorText(errno));
  }
  Key key{};
  size_t got = 0;
  // Reads until 32 bytes arrive, retrying on EINTR and stopping at end of file; a shorter file
  // fails.
  while (got < key.size()) {
    ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != key.size()) {
    return zulErr::Fail("[devAuth.LoadOrCreateKeyFile] " + path.string() + " is not a 32-byte key");
  }
  return key;
}

}  // namespace

zulErr::Result<Key> LoadOrCreateKeyFile(const std::filesystem::path& path) {
  if (std::filesystem::exists(path)) return readKey(path);
  // Written under a temporary name and linked into place, so that a reader never
  // sees a half-written key and two starters end with the same one.
  auto tmp = path;
  tmp += ".tmp." + zulRand::MustCryptoRandHex(8);
  {
    // O_EXCL with a random suffix makes the temporary file this process's own, and mode 0600
    // limits it to the owner.
    zulSys::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
      return zulErr::Fail("[devAuth.LoadOrCreateKeyFile] create " + tmp.string() + ": " +
                          zulSys::SystemErrorText(errno));
    }
    auto bytes = zulRand::MustCryptoRandBytes(32);
    // fsync puts the key on disk before it gets its final name.
    if (::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd.get()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return zulErr::Fail("[devAuth.LoadOrCreateKeyFile] write " + tmp.string() + ": " +
                          zulSys::SystemErrorText(err));
    }
  }
  // link never replaces an existing file. If another process linked first, EEXIST is accepted and
  // both then read that process's key.
  int rc = ::link(tmp.c_str(), path.c_str());
  // errno is saved because the unlink below may overwrite it.
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && err != EEXIST) {
    return zulErr::Fail("[devAuth.LoadOrCreateKeyFile] link " + path.string() + ": " +
                        zulSys::SystemErrorText(err));
  }
  return readKey(path);
}

}  // namespace devAuth
