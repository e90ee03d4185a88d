#include "zul/zulTesting/zulTesting.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zulTesting {

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct LogCapture::Store {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<zulLog::LogRow> rows;
  std::vector<std::string> lines;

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
  zulLog::SetWriter([store = store_](const zulLog::LogRow& row) {
    std::string line = zulLog::Marshal(row);
    std::lock_guard lock(store->mu);
    store->rows.push_back(row);
    store->lines.push_back(std::move(line));
    store->cv.notify_all();
  });
}

LogCapture::~LogCapture() {
  zulLog::SetWriter(zulLog::StdoutLogWriter);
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
  return store_->cv.wait_for(lock, limit, [&] { return store_->count(text) > 0; });
}

void LogCapture::Clear() {
  std::lock_guard lock(store_->mu);
  store_->rows.clear();
  store_->lines.clear();
}

}  // namespace zulTesting
