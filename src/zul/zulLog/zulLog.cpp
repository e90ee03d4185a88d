#include "zul/zulLog/zulLog.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "zul/zulJson/zulJson.h"
#include "zul/zulSys/zulSys.h"

namespace zulLog {
namespace {

// The writer is swapped only by tests; readers copy the shared pointer. Every
// task of the program is waited for by its owner before main returns, so
// nothing logs once static destructors run.
std::shared_ptr<const Writer>& WriterSlot() {
  static auto slot = std::make_shared<const Writer>(StdoutLogWriter);
  return slot;
}
std::mutex& WriterMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Value::Value(std::string_view s) {
  zulJson::AppendQuoted(json_, s);
}

Value::Value(double d) {
  if (!std::isfinite(d)) {
    json_ = "null";
    return;
  }
  // The shortest text that reads back as the same number (0.1, not 0.10000000000000001).
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  json_.assign(buf, ec == std::errc() ? end : buf);
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count() +
                  static_cast<int64_t>(8) * 3600 * 1000000000;
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const sys_seconds local{seconds{secs}};
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(hms.hours().count()),
                static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  std::string out = buf;
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string f = digits;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += "+08:00";
  return out;
}

std::string Marshal(const LogRow& row) {
  std::string out = "{\"Cat\":";
  zulJson::AppendQuoted(out, row.Cat);
  out += ",\"Time\":\"";
  out += FormatTime(row.Time);
  out += "\",\"Data\":";
  if (row.Data.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < row.Data.size(); ++i) {
      if (i) out += ',';
      out += row.Data[i].json();
    }
    out += ']';
  }
  out += '}';
  return out;
}

void StdoutLogWriter(const LogRow& row) {
  std::string line = Marshal(row);
  line += '\n';
  if (uint32_t err = WriteStdout(line); err != 0) {
    WriteStderr("[StdoutLogger] printf fail " + zulSys::SystemErrorText(err) + "\n");
  }
}

void SetWriter(Writer writer) {
  auto next = std::make_shared<const Writer>(writer ? std::move(writer) : Writer(StdoutLogWriter));
  std::lock_guard lock(WriterMutex());
  WriterSlot() = std::move(next);
}

void Log(std::string_view cat, std::initializer_list<Value> values) {
  LogRow row{std::string(cat), std::chrono::system_clock::now(), std::vector<Value>(values)};
  std::shared_ptr<const Writer> writer;
  {
    std::lock_guard lock(WriterMutex());
    writer = WriterSlot();
  }
  (*writer)(row);
}

}  // namespace zulLog
