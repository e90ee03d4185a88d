// Windows tests only: what the process writes to its standard output handle
// (zulLog's writes, the lines of the command runner and what the programs it
// starts print) while a capture lives goes to a file instead; Text() reads it
// back with the line ends as "\n". The C runtime's own stdout, where the test
// framework writes, is left alone.
#pragma once

#include <windows.h>

#include <string>

#include "zul/zulSys/UniqueHandle.h"

namespace zulNetTesting {

class StdoutCapture {
 public:
  StdoutCapture() : saved_(::GetStdHandle(STD_OUTPUT_HANDLE)) {
    wchar_t dir[MAX_PATH];
    wchar_t name[MAX_PATH];
    ::GetTempPathW(MAX_PATH, dir);
    ::GetTempFileNameW(dir, L"out", 0, name);
    path_ = name;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};  // children inherit a duplicate anyway
    file_.reset(::CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY, nullptr));
    ::SetStdHandle(STD_OUTPUT_HANDLE, file_.get());
  }
  ~StdoutCapture() {
    Restore();
    file_.reset();
    ::DeleteFileW(path_.c_str());
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written so far; the capture stays in place.
  std::string Text() const {
    std::string out;
    LARGE_INTEGER zero{};
    ::SetFilePointerEx(file_.get(), zero, nullptr, FILE_BEGIN);
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(file_.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
      for (DWORD i = 0; i < n; ++i) {
        if (buf[i] != '\r') out += buf[i];
      }
    }
    ::SetFilePointerEx(file_.get(), zero, nullptr, FILE_END);
    return out;
  }

  void Restore() {
    if (!restored_) ::SetStdHandle(STD_OUTPUT_HANDLE, saved_);
    restored_ = true;
  }

 private:
  HANDLE saved_;
  bool restored_ = false;
  std::wstring path_;
  zulSys::UniqueWinHandle file_;
};

}  // namespace zulNetTesting
