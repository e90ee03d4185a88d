// Windows tests only: a real handle opened for overlapped I/O that behaves
// like a packet device. The device end is the client of a message-mode named
// pipe (one message per read and per write); the test keeps the server end,
// reads what the device wrote, writes what the device shall read, and can see
// whether the device end was closed.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "zul/zulSys/UniqueHandle.h"

namespace zulNetTesting {

class PipePair {
 public:
  // openDevice false: only the server end; the test opens the device end by
  // Name() itself.
  explicit PipePair(bool openDevice = true) {
    static std::atomic<int> serial{0};
    name_ = L"\\\\.\\pipe\\pallowin-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(serial++);
    const std::wstring& name = name_;
    server_.reset(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                     65536, 65536, 0, nullptr));
    if (!openDevice) return;
    device_.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (device_) ::SetNamedPipeHandleState(device_.get(), &mode, nullptr, nullptr);
  }

  bool Ok() const { return server_.valid() && device_.valid(); }
  const std::wstring& Name() const { return name_; }
  // The device end, handed over once.
  zulSys::UniqueWinHandle TakeDevice() { return std::move(device_); }
  void* Device() const { return device_.get(); }

  // One message to the device end.
  bool Send(const std::vector<uint8_t>& msg) {
    DWORD n = 0;
    return ::WriteFile(server_.get(), msg.data(), DWORD(msg.size()), &n, nullptr) &&
           n == msg.size();
  }
  // One message from the device end, waiting up to 10 s for it; empty when
  // none came.
  std::vector<uint8_t> Receive() {
    DWORD avail = 0;
    for (int i = 0; i < 10000; ++i) {
      if (!::PeekNamedPipe(server_.get(), nullptr, 0, nullptr, &avail, nullptr)) return {};
      if (avail > 0) break;
      ::Sleep(1);
    }
    if (avail == 0) return {};
    std::vector<uint8_t> buf(65536);
    DWORD n = 0;
    if (!::ReadFile(server_.get(), buf.data(), DWORD(buf.size()), &n, nullptr)) return {};
    buf.resize(n);
    return buf;
  }
  // True once the device end has been closed.
  bool DeviceClosed() const {
    DWORD avail = 0;
    return !::PeekNamedPipe(server_.get(), nullptr, 0, nullptr, &avail, nullptr) &&
           ::GetLastError() == ERROR_BROKEN_PIPE;
  }

 private:
  std::wstring name_;
  zulSys::UniqueWinHandle server_;
  zulSys::UniqueWinHandle device_;
};

}  // namespace zulNetTesting
