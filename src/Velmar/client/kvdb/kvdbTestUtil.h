// Helpers of the store tests: a fresh temporary directory and a log recorder.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "zul/zulLog/zulLog.h"

namespace kvdbTest {

// A new directory under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("kvdb-test-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
             std::to_string(n++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string str(const std::string& sub = "") const {
    return sub.empty() ? path_.string() : (path_ / sub).string();
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Records every log line while alive, as the JSON array of its values.
class LogRecorder {
 public:
  LogRecorder() {
    zulLog::SetWriter([this](const zulLog::LogRow& row) {
      std::string data;
      for (const auto& v : row.Data) data += (data.empty() ? "" : ",") + v.json();
      std::lock_guard lock(m_);
      lines_.push_back(row.Cat + " [" + data + "]");
    });
  }
  ~LogRecorder() { zulLog::SetWriter(zulLog::StdoutLogWriter); }
  std::vector<std::string> lines() {
    std::lock_guard lock(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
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

}  // namespace kvdbTest
