// The socket calls that differ between Linux and Windows: a wait on a socket
// that another thread can end, shutting a socket down so that blocked calls
// wake, TCP keep-alive timing and the port rule of a listener. A socket is
// named by its native handle as an integer (a descriptor on Linux, a SOCKET on
// Windows), as Asio's native_handle() gives it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "zul/zulErr/zulErr.h"

namespace zulNet {

enum class WaitResult { Ready, Woken, Timeout, Error };

// Waits for a socket with a time limit; Wake ends every present and later wait
// from any thread. Linux wakes through an eventfd, Windows through a loopback
// socket that talks to itself (WSAPoll takes sockets only).
class SocketWaiter {
 public:
  SocketWaiter();
  ~SocketWaiter();
  SocketWaiter(const SocketWaiter&) = delete;
  SocketWaiter& operator=(const SocketWaiter&) = delete;

  // Makes the waking handle; every other call needs it.
  zulErr::Status Open();
  // Makes every present and later Wait return Woken. Safe from any thread.
  void Wake();
  // Waits until `sock` is readable (or writable when forWrite), Wake was called,
  // or timeoutMs passes (-1: no limit). An error on the socket counts as ready:
  // the next call on it reports the error.
  WaitResult Wait(intptr_t sock, bool forWrite, int timeoutMs);

 private:
  struct wakeHandle;
  std::unique_ptr<wakeHandle> wake_;
};

// One call's outcome of the batch calls below: how many datagrams went, and
// the system's error number of the call that stopped (0: none). The error is
// that of the first datagram when count is 0; would-block is an error too.
struct BatchResult {
  size_t Count = 0;
  int Error = 0;
};

// Receives the datagrams already waiting on a connected non-blocking datagram
// socket, up to bufs.size(), without waiting, narrowing each bufs[i] to its
// datagram (a datagram longer than its buffer is cut to it). Linux takes them
// in one recvmmsg; Windows one recv each.
BatchResult ReceiveWaitingDatagrams(intptr_t sock, std::span<std::span<uint8_t>> bufs);
// Sends datagrams on a connected non-blocking socket in order, as many as the
// socket takes without waiting. Linux hands them over in sendmmsg calls;
// Windows one send each.
BatchResult SendDatagrams(intptr_t sock, std::span<const std::span<uint8_t>> datagrams);

// Shuts both directions of a socket down and wakes calls blocked on it in other
// threads. The handle stays open: its owner closes it.
void ShutdownSocket(intptr_t sock);

// TCP keep-alive on a connected socket, probes every `seconds` after `seconds`
// of silence; false when the system refused.
bool SetTcpKeepAlivePeriod(intptr_t sock, int seconds);

// Before bind: a restarted server may take its port again at once (Linux), and
// no other process may bind the same port beside it (Windows).
void PrepareListenSocket(intptr_t sock);

}  // namespace zulNet
