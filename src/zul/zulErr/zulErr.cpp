#include "zul/zulErr/zulErr.h"

#include "zul/zulLog/zulLog.h"

namespace zulErr {

Raised::Raised(Error error, int skip)
    : error_(std::move(error)), stack_(zulDebug::GetCurrentStack(skip + 1)) {}

void Panic(Error error) {
  throw Raised(std::move(error), 1);
}
void Panic(std::string text) {
  throw Raised(Error(std::move(text)), 1);
}
void PanicValue(std::string rendered) {
  throw Raised(Error::PanicErr(std::move(rendered)), 1);
}

Error CurrentExceptionToError() {
  try {
    throw;
  } catch (const Raised& r) {
    return r.error();
  } catch (const Error& e) {
    return e;
  } catch (const std::string& s) {
    return Error(s);
  } catch (const char* s) {
    return Error(s ? s : "");
  } catch (const std::exception& e) {
    return Error::PanicErr(e.what());
  } catch (int v) {
    return Error::PanicErr(std::to_string(v));
  } catch (...) {
    return Error::PanicErr("unknown raised value");
  }
}

// Every Error is an error, also one whose message is empty ("no error" is a
// Status without one): it is logged like any other.
void LogErrorWithStack(const Error& error) {
  LogErrorWithStack(error, zulDebug::GetCurrentStack(1));
}

void LogErrorWithStack(const Error& error, const zulDebug::Stack& stack) {
  zulLog::Log("error", error.Message(), zulLog::Value::Json(zulDebug::StackToJson(stack)));
}

}  // namespace zulErr
