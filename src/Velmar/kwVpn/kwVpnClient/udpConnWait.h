// Waiting for a socket with a time limit, and waking the waiter from another
// thread (platform part of the UDP connection). Linux wakes through an eventfd,
// Windows through a loopback socket that talks to itself (WSAPoll takes sockets
// only).
#pragma once

#include <cstdint>

#include "zul/zulErr/zulErr.h"

namespace kwVpnClient {

enum class WaitResult { Ready, Woken, Timeout, Error };

class SocketWaiter {
 public:
  SocketWaiter() = default;
  ~SocketWaiter();
  SocketWaiter(const SocketWaiter&) = delete;
  SocketWaiter& operator=(const SocketWaiter&) = delete;

  zulErr::Status Open();
  // Makes every present and later Wait return Woken. Safe from any thread.
  void Wake();
  // Waits until `sock` is readable (or writable when forWrite), Wake was called,
  // or timeoutMs passes (-1: no limit).
  WaitResult Wait(intptr_t sock, bool forWrite, int timeoutMs);

 private:
  intptr_t handle_ = -1;
};

}  // namespace kwVpnClient
