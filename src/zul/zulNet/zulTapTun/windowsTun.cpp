#include <windows.h>

#include <chrono>
#include <string>

#include "zul/zulNet/syscallError.h"
#include "zul/zulNet/zulNet.h"
#include "zul/zulNet/zulTapTun/windowsTun.h"

namespace zulTapTun {
namespace {

// How long Close waits for cancelled calls to return before it leaves the
// handle to the last of them. Cancelling completes at once in practice; the
// limit only keeps a driver that ignores it from hanging the disconnect.
constexpr std::chrono::seconds kDrainLimit{10};

zulErr::Error closedError(bool write) {
  return zulErr::Error(std::string(write ? "write" : "read") +
                       " tap: " + std::string(zulNet::kBadFileDescriptor));
}

}  // namespace

Tun::Tun(zulSys::UniqueWinHandle fd, std::jthread dhcpRenew)
    : fd_(std::move(fd)), dhcpRenew_(std::move(dhcpRenew)) {}

Tun::~Tun() {
  (void)Close();
}

void* Tun::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  ++inFlight_;
  return fd_.get();
}

void Tun::leave() {
  std::lock_guard lock(mu_);
  if (--inFlight_ == 0 && closed_) {
    fd_.reset();
    drained_.notify_all();
  }
}

zulErr::Result<size_t> Tun::Read(std::span<uint8_t> buf) {
  return transfer(false, buf.data(), buf.size());
}

zulErr::Result<size_t> Tun::Write(std::span<const uint8_t> packet) {
  return transfer(true, const_cast<uint8_t*>(packet.data()), packet.size());
}

zulErr::Result<size_t> Tun::transfer(bool write, void* data, size_t n) {
  HANDLE h = enter();
  if (h == nullptr) return zulErr::Fail(closedError(write));
  struct leaver {
    Tun* t;
    ~leaver() { t->leave(); }
  } left{this};

  // A fresh event per call, so a Read and a Write in flight at once never
  // share one; initially signalled, the call resets it when it starts.
  zulSys::UniqueWinHandle event(::CreateEventW(nullptr, TRUE, TRUE, nullptr));
  if (!event) return zulErr::Fail(zulNet::SyscallError("createevent", ::GetLastError()));
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  DWORD len = static_cast<DWORD>(n);
  BOOL ok =
      write ? ::WriteFile(h, data, len, nullptr, &ov) : ::ReadFile(h, data, len, nullptr, &ov);
  if (!ok) {
    DWORD err = ::GetLastError();
    if (err != ERROR_IO_PENDING) {
      return zulErr::Fail(zulNet::SyscallError(write ? "writefile" : "readfile", err));
    }
    // A Close between enter() and the start of this call cancelled nothing
    // of it: cancel it here. A Close after this point cancels it itself.
    if (closed_) ::CancelIoEx(h, &ov);
    if (::WaitForSingleObject(event.get(), INFINITE) != WAIT_OBJECT_0) {
      DWORD waitErr = ::GetLastError();
      // The record lives on this stack: the call must be over before return.
      ::CancelIoEx(h, &ov);
      DWORD ignored = 0;
      ::GetOverlappedResult(h, &ov, &ignored, TRUE);
      return zulErr::Fail(zulNet::SyscallError("waitforsingleobject", waitErr));
    }
  }
  DWORD done = 0;
  if (!::GetOverlappedResult(h, &ov, &done, FALSE)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_OPERATION_ABORTED && closed_) return zulErr::Fail(closedError(write));
    return zulErr::Fail(zulNet::SyscallError(write ? "writefile" : "readfile", err));
  }
  return static_cast<size_t>(done);
}

zulErr::Status Tun::Close() {
  {
    std::unique_lock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    if (inFlight_ > 0) {
      ::CancelIoEx(fd_.get(), nullptr);  // every call in flight, from every thread
      drained_.wait_for(lock, kDrainLimit, [&] { return inFlight_ == 0; });
    }
    // Calls still in flight after the limit: the last one closes the handle.
    if (inFlight_ == 0) fd_.reset();
  }
  if (dhcpRenew_.joinable() && dhcpRenew_.get_id() != std::this_thread::get_id()) {
    dhcpRenew_.join();
  }
  return {};
}

}  // namespace zulTapTun
