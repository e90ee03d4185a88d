// Helpers of the store tests and of the tests of the store's users: a log
// recorder, file contents and a store kept in memory.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Velmar/client/kvdb/kvdb.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulTesting/zulTesting.h"

namespace kvdbTest {

// Every log line while alive, as "cat [values]".
class LogRecorder {
 public:
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& row : capture_.Rows())
      out.push_back(row.Cat + " [" + zulTesting::LogCapture::Values(row) + "]");
    return out;
  }

 private:
  zulTesting::LogCapture capture_;
};

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A store that keeps its map in memory, safe to use from several threads. With
// failWrites set, every Set fails with "disk full" and changes nothing.
class MemoryStore : public kvdb::CacheStorager {
 public:
  zulErr::Result<std::string> Get(std::string_view key) override {
    std::lock_guard l(lock_);
    auto it = map_.find(std::string(key));
    if (it == map_.end()) return std::unexpected(kvdb::KeyNotExist);
    return it->second;
  }
  zulErr::Status Set(std::string_view key, std::string_view value) override {
    std::lock_guard l(lock_);
    if (failWrites) return zulErr::Fail("disk full");
    map_[std::string(key)] = value;
    return {};
  }
  size_t Size() {
    std::lock_guard l(lock_);
    return map_.size();
  }
  std::atomic<bool> failWrites{false};

 private:
  std::mutex lock_;
  std::map<std::string, std::string> map_;
};

}  // namespace kvdbTest
