// Helpers of the tests: waiting (bounded) for a condition, capturing the log
// lines a test causes, and a temporary directory of a test's own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zul/zulLog/zulLog.h"

namespace zulTesting {

// The bound of every wait; a passing wait returns as soon as its condition
// holds, so the bound only costs time when a test fails.
inline constexpr std::chrono::milliseconds kWaitLimit{30000};

// Polls cond every 2 ms until it holds or `limit` has passed; whether it held.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = kWaitLimit);

// A new, empty directory under the system's temporary directory, with a
// random name no other test or parallel run shares; removed with everything
// in it when the object ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The directory, or `sub` inside it, as text.
  std::string Str(std::string_view sub = {}) const;

 private:
  std::filesystem::path path_;
};

// Takes every log line while it lives, then gives the log back to the writer
// it replaced (standard output, or an enclosing capture). Lines that background tasks write after
// it is gone (tasks nobody waited for) still land in its storage, which lives as long as any writer
// copy: they are never written into freed memory.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The records so far, and each as its JSON line (zulLog::Marshal).
  std::vector<zulLog::LogRow> Rows() const;
  std::vector<std::string> Lines() const;
  // Lines that contain `text`.
  size_t Count(std::string_view text) const;
  // Records of category `cat` whose values (Values) contain `text`.
  size_t Count(std::string_view cat, std::string_view text) const;
  bool Mentions(std::string_view text) const { return Count(text) > 0; }
  // Waits (bounded) until some line contains `text`.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit = kWaitLimit) const;
  void Clear();

  // The JSON texts of a record's values joined by commas: "\"word\",3".
  static std::string Values(const zulLog::LogRow& row);

 private:
  struct Store;
  std::shared_ptr<Store> store_;
  zulLog::Writer previous_;
};

}  // namespace zulTesting
