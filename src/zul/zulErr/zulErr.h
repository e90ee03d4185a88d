// Error conventions shared by every package.
//
// - Errors are values: functions return Result<T> (std::expected<T, Error>) or
//   Status; the message is the exact text that callers, logs and pages show.
// - Operations named Must... raise their failure (Panic) instead of returning it.
// - A few boundaries turn a raised failure back into an Error: PanicToError and
//   PanicToErrorAndLog. A raised failure that no boundary catches ends the process.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "zul/zulDebug/zulDebug.h"

namespace zulErr {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A PanicErr: wraps a raised value that was neither an error nor a text; its
  // message is the value in source-literal form.
  static Error PanicErr(std::string rendered) {
    Error e(std::move(rendered));
    e.panic_ = true;
    return e;
  }

  const std::string& Message() const { return message_; }
  bool IsPanicErr() const { return panic_; }
  bool Contains(std::string_view part) const { return message_.find(part) != std::string::npos; }
  bool operator==(const class Error& other) const = default;

 private:
  std::string message_;
  bool panic_ = false;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

// The exception that carries a raised failure. It records the stack where it was
// raised, so a boundary that logs it can show where the failure happened.
class Raised : public std::exception {
 public:
  explicit Raised(Error error, int skip = 0);
  const char* what() const noexcept override { return error_.Message().c_str(); }
  const Error& error() const { return error_; }
  const zulDebug::Stack& stack() const { return stack_; }

 private:
  Error error_;
  zulDebug::Stack stack_;
};

[[noreturn]] void Panic(Error error);
[[noreturn]] void Panic(std::string text);           // a raised text
[[noreturn]] void PanicValue(std::string rendered);  // any other value, as a PanicErr

inline void PanicIfError(const Status& s) {
  if (!s) Panic(s.error());
}
template <class T>
T Must(Result<T> r) {
  if (!r) Panic(std::move(r).error());
  return std::move(r).value();
}

// Converts the exception being handled (call inside a catch block) to an Error:
// a raised Error unchanged, a raised text as that text, anything else a PanicErr.
Error CurrentExceptionToError();

// Logs "error" with the message and the stack (beginning at the caller); an
// error with an empty message is logged too.
void LogErrorWithStack(const Error& error);
void LogErrorWithStack(const Error& error, const zulDebug::Stack& stack);

template <class F>
Status PanicToError(F&& f) {
  try {
    std::forward<F>(f)();
    return {};
  } catch (...) {
    return std::unexpected<Error>(CurrentExceptionToError());
  }
}

template <class F>
Status PanicToErrorAndLog(F&& f) {
  try {
    std::forward<F>(f)();
    return {};
  } catch (const Raised& r) {
    LogErrorWithStack(r.error(), r.stack());
    return std::unexpected<Error>(r.error());
  } catch (...) {
    Error e = CurrentExceptionToError();
    LogErrorWithStack(e);
    return std::unexpected<Error>(std::move(e));
  }
}

}  // namespace zulErr
