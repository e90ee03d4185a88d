// The developer log: one JSON record a line on standard output.
//
//   zulLog::Log("vpnClient", "client id: ", 3);
//   -> {"Cat":"vpnClient","Time":"2026-12-15T08:00:01.5+08:00","Data":["client id: ",3]}
//
// Log takes no lock: each record is encoded in the calling thread and written
// with one write of the whole line, so lines never interleave.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zulLog {

// One value of a record, held in its JSON form.
class Value {
 public:
  Value(std::string_view s);
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(const char* s) : Value(std::string_view(s ? s : "")) {}
  Value(bool b) : json_(b ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n)
      : json_(std::to_string(n)) {}
  Value(double d);
  // Errors are written as their message text.
  template <class E>
  requires requires(const E& e) {
    { e.Message() } -> std::convertible_to<std::string_view>;
  }
  Value(const E& e) : Value(std::string_view(e.Message())) {}

  // A value already encoded as JSON (records, stacks). The caller vouches for it.
  static Value Json(std::string json) {
    Value v;
    v.json_ = std::move(json);
    return v;
  }
  const std::string& JsonText() const { return json_; }

 private:
  Value() = default;
  std::string json_;
};

struct LogRow {
  std::string Cat;
  std::chrono::system_clock::time_point Time;
  std::vector<Value> Data;  // empty: written as null
};

// The record's JSON line without the line end.
std::string Marshal(const LogRow& row);

// RFC 3339 in UTC+8 with the non-zero fraction digits: 2026-12-15T08:00:01.5+08:00
std::string FormatTime(std::chrono::system_clock::time_point t);

using Writer = std::function<void(const LogRow&)>;

// Writes the record and a line end to standard output in one write.
void StdoutLogWriter(const LogRow& row);

// The writer every Log call uses; StdoutLogWriter unless a test replaces it.
// Returns the writer it replaced, so a test can put that one back.
Writer SetWriter(Writer writer);

void Log(std::string_view cat, std::initializer_list<Value> values);

template <class... Args>
void Log(std::string_view cat, const Args&... values) {
  Log(cat, std::initializer_list<Value>{Value(values)...});
}

// Platform part: one write of the whole buffer to standard output / error.
// WriteStdout answers 0, or the system's error number of a failed write.
uint32_t WriteStdout(std::string_view bytes);
void WriteStderr(std::string_view bytes);

}  // namespace zulLog
