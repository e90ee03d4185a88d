/*
 * Test helpers. WaitUntil polls a condition up to a deadline, TempDir makes and later removes a
 * randomly named directory, and LogCapture installs a log writer that records each row and its
 * JSON line in a Store. The writer holds its own shared_ptr to the Store, so the Store outlives
 * the capture while the writer lives; every read locks Store::mu, and each write wakes WaitFor
 * through Store::cv.
 */
#include "zul/zulTesting/zulTesting.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "zul/zulBinary/zulBinary.h"

namespace zulTesting {

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the clock, so one that already holds returns true even with a
  // zero limit; false comes only after a failed try past the deadline.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TempDir::TempDir() {
  // create_directory reports whether it made the directory, so a name another
  // run picked at the same moment is never shared: draw again.
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "pallowin-test-";
    // Each of the 8 draws contributes only its low byte.
    for (int i = 0; i < 8; ++i) zulBinary::AppendHexByte(name, static_cast<uint8_t>(rd()));
    if (std::filesystem::create_directory(base / name)) {
      path_ = base / name;
      return;
    }
  }
  // Reached only when all 100 names already existed; other filesystem failures throw from
  // create_directory itself.
  throw std::runtime_error("no new temporary directory under " + base.string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Str(std::string_view sub) const {
  return sub.empty() ? path_.string() : (path_ / sub).string();
}

struct LogCapture::Store {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<zulLog::LogRow> rows;
  std::vector<std::string> lines;

  // Takes no lock itself: every caller holds mu.
  size_t count(std::string_view text) const {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }
};

std::string LogCapture::Values(const zulLog::LogRow& row) {
  std::string out;
  for (const auto& v : row.Data) out += (out.empty() ? "" : ",") + v.JsonText();
  return out;
}

LogCapture::LogCapture() : store_(std::make_shared<Store>()) {
  // The writer holds the storage, not this object.
  previous_ = zulLog::SetWriter([store = store_](const zulLog::LogRow& row) {
    // Marshal runs before the lock, so the lock covers only the two push_backs and the notify.
    std::string line = zulLog::Marshal(row);
    std::lock_guard lock(store->mu);
    store->rows.push_back(row);
    store->lines.push_back(std::move(line));
    store->cv.notify_all();
  });
}

LogCapture::~LogCapture() {
  zulLog::SetWriter(std::move(previous_));
}

std::vector<zulLog::LogRow> LogCapture::Rows() const {
  std::lock_guard lock(store_->mu);
  return store_->rows;
}

size_t LogCapture::Count(std::string_view cat, std::string_view text) const {
  std::lock_guard lock(store_->mu);
  return static_cast<size_t>(std::count_if(store_->rows.begin(), store_->rows.end(), [&](auto& r) {
    return r.Cat == cat && Values(r).find(text) != std::string::npos;
  }));
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(store_->mu);
  return store_->lines;
}

size_t LogCapture::Count(std::string_view text) const {
  std::lock_guard lock(store_->mu);
  return store_->count(text);
}

bool LogCapture::WaitFor(std::string_view text, std::chrono::milliseconds limit) const {
  std::unique_lock lock(store_->mu);
  // The predicate is checked before any wait, so a line already captured returns true at once; on
  // timeout the result is the predicate's last value.
  return store_->cv.wait_for(lock, limit, [&] { return store_->count(text) > 0; });
}

void LogCapture::Clear() {
  std::lock_guard lock(store_->mu);
  store_->rows.clear();
  store_->lines.clear();
}

}  // namespace zulTesting
