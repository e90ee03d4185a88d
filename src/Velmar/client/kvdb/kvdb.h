// The client's small key-value store of texts, kept across restarts.
//
// Two layers behind one interface: fileCacheStorage keeps one file per key
// (named by the MD5 text of the key) in a directory only administrators and the
// system can open; encryptCacheStorage keeps the whole map in memory and writes
// it through, sealed in a V3 envelope and base64, as one entry of its parent.
// Start-up builds both and installs the encrypting store with Init; everyone
// else reaches it through GetDefaultStorage.
//
// Threads: every store serialises its own Get and Set with its own lock; the
// encrypting store holds its lock across the parent's write, so writes reach the
// disk in lock order and the file always holds a whole map.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zul/zulCrypto/zulCrypto.h"
#include "zul/zulErr/zulErr.h"

namespace kvdb {

// The one error of a missing key; both stores return this same value.
inline const zulErr::Error KeyNotExist{"key not exist"};

inline bool IsKeyNotExist(const zulErr::Error& e) {
  return e == KeyNotExist;
}

class CacheStorager {
 public:
  virtual ~CacheStorager() = default;
  virtual zulErr::Result<std::string> Get(std::string_view key) = 0;
  virtual zulErr::Status Set(std::string_view key, std::string_view value) = 0;
};

// One file per key under pathPrefix. Before the first read or write the
// directory is claimed (zulSecureDir::ClaimDirectory): one that someone else
// made or planted an entry in is moved aside, with an "error" log record, and
// replaced by a new empty one, so the store never reads what another user
// wrote; a failed claim fails the operation and is tried again by the next.
// Every write also restores the directory's owner-only protection (Linux: mode
// 0700 owned by the process's user; Windows: a protected DACL granting only
// SYSTEM and Administrators).
class fileCacheStorage : public CacheStorager {
 public:
  explicit fileCacheStorage(std::string pathPrefix) : pathPrefix_(std::move(pathPrefix)) {}
  zulErr::Result<std::string> Get(std::string_view key) override;
  zulErr::Status Set(std::string_view key, std::string_view value) override;
  const std::string& pathPrefix() const { return pathPrefix_; }

 private:
  zulErr::Status claim();  // under lock_
  std::mutex lock_;
  std::string pathPrefix_;
  bool claimed_ = false;
};

// The whole map in memory, written through to one entry of `parent` on every Set.
class encryptCacheStorage : public CacheStorager {
 public:
  encryptCacheStorage(std::shared_ptr<CacheStorager> parent, std::string storeKey,
                      zulCrypto::Key encryptKey);
  zulErr::Result<std::string> Get(std::string_view key) override;
  zulErr::Status Set(std::string_view key, std::string_view value) override;

  // The loading steps; logs one "error" record "NewEncryptCacheStorage N" and
  // leaves the map empty when a step fails.
  void Load();

 private:
  std::shared_ptr<CacheStorager> parent_;
  std::map<std::string, std::string> currentMap_;
  std::mutex locker_;
  std::string storeKey_;
  zulCrypto::Key encryptKey_;
};

// The encrypting store over `parent` with the built-in storeKey and encryptKey,
// its map loaded. Never fails: a missing or unreadable entry gives an empty store.
std::shared_ptr<CacheStorager> NewEncryptCacheStorage(std::shared_ptr<CacheStorager> parent);

// The same with other keys (tests, tools).
std::shared_ptr<CacheStorager> NewEncryptCacheStorageWithKeys(std::shared_ptr<CacheStorager> parent,
                                                              std::string storeKey,
                                                              const zulCrypto::Key& encryptKey);

// The data directory of this platform (a build setting: C:\Pallowin on Windows).
std::string DataDirectory();

// Holder of a process-wide default store. An ordinary class so that tests can
// make their own; the process's one instance is DefaultStore::Process().
class DefaultStore {
 public:
  void Init(std::shared_ptr<CacheStorager> store);
  std::shared_ptr<CacheStorager> Get();  // empty before Init
  static DefaultStore& Process();

 private:
  std::mutex lock_;
  std::shared_ptr<CacheStorager> store_;
};

// Init and GetDefaultStorage of the process's default store.
void Init(std::shared_ptr<CacheStorager> store);
std::shared_ptr<CacheStorager> GetDefaultStorage();

}  // namespace kvdb
