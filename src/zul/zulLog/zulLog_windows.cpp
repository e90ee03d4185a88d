#include <windows.h>

#include "zul/zulLog/zulLog.h"

namespace zulLog {
namespace {

bool WriteAll(DWORD which, std::string_view bytes) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;  // GUI process without console
  DWORD written = 0;
  return WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

}  // namespace

bool WriteStdout(std::string_view bytes) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;  // nowhere to write: lost silently
  return WriteAll(STD_OUTPUT_HANDLE, bytes);
}

void WriteStderr(std::string_view bytes) {
  WriteAll(STD_ERROR_HANDLE, bytes);
}

}  // namespace zulLog
