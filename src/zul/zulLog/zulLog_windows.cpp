#include <windows.h>

#include "zul/zulLog/zulLog.h"

namespace zulLog {
namespace {

// 0, or the system's error number of a failed write.
uint32_t WriteAll(DWORD which, std::string_view bytes) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  DWORD written = 0;
  if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
    return GetLastError();
  }
  return written == bytes.size() ? 0 : ERROR_WRITE_FAULT;
}

}  // namespace

uint32_t WriteStdout(std::string_view bytes) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return 0;  // nowhere to write: lost silently
  return WriteAll(STD_OUTPUT_HANDLE, bytes);
}

void WriteStderr(std::string_view bytes) {
  (void)WriteAll(STD_ERROR_HANDLE, bytes);
}

}  // namespace zulLog
