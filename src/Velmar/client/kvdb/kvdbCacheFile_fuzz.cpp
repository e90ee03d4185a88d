// Loading the cache from arbitrary file bytes, and from arbitrary plaintexts
// sealed correctly so that the JSON reader sees them too: never crashes, always
// gives a usable store, and a loaded map survives a write and a reload.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "Velmar/client/kvdb/kvdb.h"
#include "zul/zulBinary/zulBinary.h"
#include "zul/zulLog/zulLog.h"
#include "zulSettings/Settings.h"

namespace {

// The file store's contract without the disk.
class MemoryStore : public kvdb::CacheStorager {
 public:
  zulErr::Result<std::string> Get(std::string_view key) override {
    auto it = files.find(std::string(key));
    if (it == files.end()) return std::unexpected(kvdb::KeyNotExist);
    return it->second;
  }
  zulErr::Status Set(std::string_view key, std::string_view value) override {
    files[std::string(key)] = std::string(value);
    return {};
  }
  std::map<std::string, std::string> files;
};

void LoadAndUse(const std::string& fileText) {
  auto parent = std::make_shared<MemoryStore>();
  parent->files[std::string(zulSettings::storeKey)] = fileText;
  auto store = kvdb::NewEncryptCacheStorage(parent);
  auto before = store->Get("UserInfo");
  if (!store->Set("fuzz", "value")) std::abort();
  auto again = kvdb::NewEncryptCacheStorage(parent);
  if (again->Get("fuzz").value_or("") != "value") std::abort();
  auto after = again->Get("UserInfo");
  if (before.has_value() != after.has_value() || (before && *before != *after)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    zulLog::SetWriter([](const zulLog::LogRow&) {});
    return true;
  }();
  (void)quiet;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  LoadAndUse(raw);
  LoadAndUse(zulBinary::Base64Encode(
      zulCrypto::EncryptV3(zulSettings::encryptKey, std::span(data, size))));
  return 0;
}
