// Linux only: a small rtnetlink client, the one way the Linux code of zulNet
// and zulTapTun talks to the kernel's network configuration (devices,
// addresses, routes). No `ip` command and no library in between.
//
//   NetlinkRequest req;
//   req.Begin(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, rtmsg{...});
//   req.AttrU32(RTA_OIF, index);
//   auto sock = NetlinkSocket::Open("CreateIpForwardEntry");
//   auto acks = sock->Exchange(req);     // one ack per message, in order
//
// A socket lives in the network namespace of the thread that opened it, so
// each operation opens its own: callers (and tests) in other namespaces get
// the right kernel view, and nothing is shared between threads. One socket is
// used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zul/zulErr/zulErr.h"
#include "zul/zulSys/UniqueHandle.h"

namespace zulNet {

// "<op>: <system text> (errno <n>)", with the kernel's own explanation after
// it when it gave one.
zulErr::Error SystemCallError(std::string_view op, int errnum, std::string_view kernelText = {});

// Requests: whole messages appended to one buffer, each aligned to 4 bytes as
// the netlink format wants (header, family header, attributes). Lengths are
// patched in when a message or a nested attribute ends, so no pointer into
// the buffer is ever handed out.
class NetlinkRequest {
 public:
  // Starts a message of `type` with `flags` and its fixed family header
  // (ifinfomsg, ifaddrmsg, rtmsg, ...). The sequence number and NLM_F_ACK are
  // set when it is sent.
  template <class FamilyHeader>
  void Begin(uint16_t type, uint16_t flags, const FamilyHeader& header) {
    beginMessage(type, flags);
    append(&header, sizeof header);
    finishMessage();
  }
  void Attr(uint16_t type, const void* data, size_t len);
  void AttrU32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof v); }
  void AttrU8(uint16_t type, uint8_t v) { Attr(type, &v, sizeof v); }
  // A zero-terminated text, as IFLA_IFNAME wants.
  void AttrString(uint16_t type, std::string_view s);
  // A nested attribute: the attributes added between BeginNest and EndNest
  // are its payload.
  size_t BeginNest(uint16_t type);
  void EndNest(size_t at);

  size_t Count() const { return starts_.size(); }
  // Where message i starts and ends in Bytes().
  size_t Start(size_t i) const { return starts_[i]; }
  size_t End(size_t i) const { return i + 1 < starts_.size() ? starts_[i + 1] : buf_.size(); }
  std::span<uint8_t> Bytes() { return buf_; }
  std::span<const uint8_t> Bytes() const { return buf_; }

 private:
  void beginMessage(uint16_t type, uint16_t flags);
  void finishMessage();
  void append(const void* data, size_t len);
  std::vector<uint8_t> buf_;
  std::vector<size_t> starts_;
};

// The attributes of a message (or of a nested attribute), read with bounds
// checks; a malformed list ends the walk and sets Malformed().
class NetlinkAttrs {
 public:
  explicit NetlinkAttrs(std::span<const uint8_t> bytes);
  // The payload of the first attribute of this type (the nested flag masked off).
  std::optional<std::span<const uint8_t>> Get(uint16_t type) const;
  std::optional<uint32_t> U32(uint16_t type) const;
  std::optional<std::string> String(uint16_t type) const;
  // Every attribute in order: (type, payload).
  const std::vector<std::pair<uint16_t, std::span<const uint8_t>>>& All() const { return all_; }
  bool Malformed() const { return malformed_; }

 private:
  std::vector<std::pair<uint16_t, std::span<const uint8_t>>> all_;
  bool malformed_ = false;
};

// One message of an answer: its header fields and what follows the header.
struct NetlinkMessage {
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  std::span<const uint8_t> payload;

  // The fixed family header at the start of the payload; nullopt when the
  // payload is too short for it.
  template <class FamilyHeader>
  std::optional<FamilyHeader> Header() const {
    if (payload.size() < sizeof(FamilyHeader)) return std::nullopt;
    FamilyHeader h;
    std::memcpy(&h, payload.data(), sizeof h);
    return h;
  }
  // The attributes after a family header of `headerSize` bytes (aligned).
  NetlinkAttrs Attrs(size_t headerSize) const;
};

// The kernel's answer to one message of an exchange: 0 when it was done,
// otherwise the error number and the kernel's explanation (may be empty).
struct NetlinkAck {
  int error = 0;
  std::string kernelText;
};

class NetlinkSocket {
 public:
  // A NETLINK_ROUTE socket in the calling thread's namespace, connected to
  // the kernel (so nothing but the kernel can answer on it), with extended
  // acks and short acks. Failures are SystemCallError(op, ...).
  static zulErr::Result<NetlinkSocket> Open(std::string_view op);
  // Over any datagram socket; tests play the kernel through a socket pair.
  explicit NetlinkSocket(zulSys::UniqueFd fd, std::string op);

  // Longest wait for an answer (10 s unless set); a kernel answers at once,
  // so this only bounds a broken peer.
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }

  // Sends every message of req with NLM_F_ACK and a sequence number of its
  // own, as many messages per send as the socket's buffers allow, and reads
  // the acks back, matched by sequence number: result i belongs to message i.
  // The acks of one send are read before the next send, so they never
  // overflow the receive buffer. An
  // error (not an ack's error number) means the exchange itself failed:
  // socket error, time-out, malformed or missing answer.
  zulErr::Result<std::vector<NetlinkAck>> Exchange(NetlinkRequest& req);
  // Exchange of a one-message request; its ack's error becomes the error
  // SystemCallError(op, ...).
  zulErr::Status Do(NetlinkRequest& req);
  // Sends a one-message request that the kernel answers with messages of its
  // own (a dump with NLM_F_DUMP, or a single get) and calls `each` for every
  // one of them. A dump that the kernel marks inconsistent (the table changed
  // while it was read) is run again, up to three times in all; `begin` runs
  // before every attempt so the caller can drop what it collected.
  zulErr::Status Query(NetlinkRequest& req, const std::function<void()>& begin,
                       const std::function<zulErr::Status(const NetlinkMessage&)>& each);

 private:
  zulErr::Status sendAll(std::span<const uint8_t> bytes);
  // One datagram into buf_ (grown to fit it); its length.
  zulErr::Result<size_t> receive();
  zulErr::Error fail(std::string_view what) const;

  zulSys::UniqueFd fd_;
  std::string op_;
  uint32_t seq_ = 0;
  std::chrono::milliseconds timeout_{10000};
  std::vector<uint8_t> buf_;
};

class RouteSystem;

// Where a route system gets its sockets: NetlinkSocket::Open for the kernel;
// tests hand out sockets whose far end they answer themselves.
using NetlinkOpener = std::function<zulErr::Result<NetlinkSocket>(std::string_view op)>;
// The route system of route_linux.cpp over sockets from `open`.
std::unique_ptr<RouteSystem> NewNetlinkRouteSystem(NetlinkOpener open);

}  // namespace zulNet
