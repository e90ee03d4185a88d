// Compressed answers: gzip of a body, and of the same bodies again from memory.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zul/zulCompress/zulCompress.h"
#include "zul/zulNet/zulHttp/zulHttp.h"

namespace zulHttp {

// Views the characters as bytes for the compressor and copies the packed bytes back into a string.
std::string Gzip(std::string_view data) {
  const auto packed = zulCompress::GzipMustCompress(
      std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  return std::string(packed.begin(), packed.end());
}

namespace {

// Recently compressed bodies, most recent first. Bounded in count and bytes.
class GzipMemory {
 public:
  static constexpr std::size_t kMaxEntries = 32;
  static constexpr std::size_t kMaxBytes = 8u << 20;
  static constexpr std::size_t kMinBody = 512;

  // Matches on hash first and then on the full text, so a hash collision never returns another
  // body's result. A hit moves to the front with a one-step rotate that shifts the newer entries
  // back by one, keeping the most recently used first.
  std::shared_ptr<const std::string> Find(std::size_t hash, std::string_view plain) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      Entry& e = entries_[i];
      if (e.hash == hash && *e.plain == plain) {
        auto packed = e.packed;
        if (i > 0)
          std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                      entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return packed;
      }
    }
    return nullptr;
  }

  void Keep(std::size_t hash, std::string_view plain, std::shared_ptr<const std::string> packed) {
    // Bodies over kMaxBytes / 4 (2 MiB) are not kept, so no single entry can take more than a
    // quarter of the budget.
    if (plain.size() > kMaxBytes / 4) return;
    std::lock_guard lock(mu_);
    entries_.insert(entries_.begin(),
                    Entry{hash, std::make_shared<const std::string>(plain), std::move(packed)});
    bytes_ += plain.size();
    // Drops the least recent entries until there are at most 32 and their plain texts total at
    // most 8 MiB. Only plain sizes are counted, not the packed ones.
    while (entries_.size() > kMaxEntries || bytes_ > kMaxBytes) {
      bytes_ -= entries_.back().plain->size();
      entries_.pop_back();
    }
  }

 private:
  struct Entry {
    std::size_t hash;
    std::shared_ptr<const std::string> plain;
    std::shared_ptr<const std::string> packed;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
  std::size_t bytes_ = 0;
};

GzipMemory& gzipMemory() {
  // A function-local static is built once, on first use, and C++ makes that first construction
  // thread-safe.
  static GzipMemory m;
  return m;
}

}  // namespace

std::string GzipRemembered(std::string_view data) {
  // Bodies under 512 bytes are compressed each time and never stored.
  if (data.size() < GzipMemory::kMinBody) return Gzip(data);
  std::size_t hash = std::hash<std::string_view>{}(data);
  // Two callers that miss the same body at once both compress it and both keep it. Find then
  // returns the front copy.
  if (auto packed = gzipMemory().Find(hash, data)) return *packed;
  auto packed = std::make_shared<const std::string>(Gzip(data));
  gzipMemory().Keep(hash, data, packed);
  // Returns a copy of the shared packed string, so the caller can change it freely.
  return *packed;
}
}  // namespace zulHttp
