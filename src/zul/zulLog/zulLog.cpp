#include "zul/zulLog/zulLog.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "zul/zulJson/zulJson.h"
#include "zul/zulSys/zulSys.h"
#include "zul/zulTime/zulTime.h"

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
  const auto sec = floor<seconds>(t);
  const zulTime::Stamp s{sec.time_since_epoch().count(),
                         static_cast<int32_t>(duration_cast<nanoseconds>(t - sec).count()),
                         8 * 3600};
  // The clock spans the years 1677 to 2262: the text never fails.
  return zulTime::FormatRfc3339(s, zulTime::Fraction::kTrimmed).value_or("");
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
      out += row.Data[i].JsonText();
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

Writer SetWriter(Writer writer) {
  auto next = std::make_shared<const Writer>(writer ? std::move(writer) : Writer(StdoutLogWriter));
  std::lock_guard lock(WriterMutex());
  WriterSlot().swap(next);
  return *next;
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
