/*
 * Classifies network errors by their message text and builds such messages from system error
 * codes, so errors made by SocketError are recognized by the checks here. The checks match
 * substrings of the message. The exception is end of file and closed pipe, which must be the whole
 * message.
 */
#include <cctype>
#include <cerrno>

#include "zul/zulNet/zulNet.h"

namespace zulNet {

bool IsSocketCloseError(const zulErr::Error& e) {
  return e.Message() == kEOF || e.Message() == kClosedPipe || e.Contains(kUseOfClosed) ||
         e.Contains(kNotConnected);
}
bool IsUseOfClosedNetworkConnection(const zulErr::Error& e) {
  return e.Contains(kUseOfClosed);
}
bool IsBadFileDescripter(const zulErr::Error& e) {
  return e.Contains(kBadFileDescriptor);
}
bool IsConnectionRefused(const zulErr::Error& e) {
  return e.Contains(kConnectionRefused);
}
bool IsNetworkIsUnreachable(const zulErr::Error& e) {
  return e.Contains(kNetworkUnreachable);
}
bool IsIoTimeout(const zulErr::Error& e) {
  return e.Contains(kIoTimeout);
}
bool IsHostOrNetworkDown(const zulErr::Error& e) {
  return e.Contains(kNoRouteToHost) || e.Contains(kHostIsDown) || e.Contains(kNetworkIsDown);
}

std::string SocketErrorText(std::error_code ec) {
  struct Known {
    std::errc code;
    std::string_view text;
  };
  // Each code listed maps to the fixed text the checks look for. operation_canceled becomes the
  // closed-connection text, so a cancelled call counts as a socket close.
  static constexpr Known known[] = {
      {std::errc::connection_refused, kConnectionRefused},
      {std::errc::network_unreachable, kNetworkUnreachable},
      {std::errc::host_unreachable, kNoRouteToHost},
      {std::errc::network_down, kNetworkIsDown},
#ifdef EHOSTDOWN
      {std::errc(EHOSTDOWN), kHostIsDown},
#endif
      {std::errc::bad_file_descriptor, kBadFileDescriptor},
      {std::errc::timed_out, kIoTimeout},
      {std::errc::connection_reset, "connection reset by peer"},
      {std::errc::connection_aborted, "software caused connection abort"},
      {std::errc::not_connected, kNotConnected},
      {std::errc::operation_canceled, kUseOfClosed},
      {std::errc::broken_pipe, "broken pipe"},
      {std::errc::address_in_use, "address already in use"},
      {std::errc::address_not_available, "cannot assign requested address"},
      {std::errc::message_size, "message too long"},
  };
  for (const Known& k : known) {
    // std::error_code compared with std::errc goes through the error condition, so a platform code
    // equivalent to the errc value matches.
    if (ec == k.code) return std::string(k.text);
  }
  // Any other code: the system's message in the same lower-case form, without
  // the line break and full stop that Windows messages end with.
  std::string m = ec.message();
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == '.')) m.pop_back();
  // Only the first letter is lowered: "Foo Bar.\r\n" becomes "foo Bar".
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

// Prefixes the operation: "write" with broken_pipe gives "write: broken pipe".
zulErr::Error SocketError(std::string_view op, std::error_code ec) {
  return zulErr::Error(std::string(op) + ": " + SocketErrorText(ec));
}

}  // namespace zulNet
