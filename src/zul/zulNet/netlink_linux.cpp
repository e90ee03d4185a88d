/*
 * Implements the rtnetlink client. NetlinkRequest builds whole messages in one growing buffer and
 * patches each length as pieces are added. Exchange writes sequence numbers and NLM_F_ACK into
 * that buffer, sends the messages in batches sized to the socket's buffers, and collects each
 * batch's acks with recvmmsg before sending the next one. Query sends one request and hands every
 * answer to a callback until it sees done, an error or a single answer, and it repeats interrupted
 * dumps. The socket's seq_ grows across calls, so answers to earlier requests can be told apart
 * and skipped.
 */
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "zul/zulNet/netlink.h"
#include "zul/zulSys/zulSys.h"

namespace zulNet {
namespace {

constexpr size_t kAlign = 4;
// Rounds up to a multiple of 4: align4(5) is 8 and align4(8) is 8. The mask trick needs kAlign to
// be a power of two.
constexpr size_t align4(size_t n) {
  return (n + kAlign - 1) & ~(kAlign - 1);
}

// How many messages go out in one send of an exchange: as many as the
// receive buffer has room for acks (each costs it up to about 1 KB of kernel
// memory; 2 KB are counted), so the kernel never drops an ack, and as many
// bytes as the send buffer takes. Opening asks for 4 MB buffers, which an
// administrator gets: 7,000 route changes then go out in seven sends.
constexpr int kSocketBuffer = 4 << 20;
// Each message of a batch reserves this much of the receive buffer for its ack; a granted 64 KB
// receive buffer gives 32 messages per send.
constexpr size_t kAckRoom = 2048;
// The floor applies when the buffer size is small or unreadable.
constexpr size_t kMinMessagesPerSend = 16;
constexpr size_t kMaxMessagesPerSend = 1024;
// Datagrams read per receive call while acks come back, and room for each
// (an ack with the kernel's explanation is a few hundred bytes).
constexpr size_t kAckSlots = 256;
// A datagram longer than a slot arrives with MSG_TRUNC and fails the exchange.
constexpr size_t kAckSlotSize = 2048;
// A dump datagram is at most 32 KB unless one message is bigger; grown on demand.
constexpr size_t kInitialBuffer = 64 * 1024;
// The count covers the first try as well, so an interrupted dump is repeated at most twice.
constexpr int kDumpAttempts = 3;

// The messages of one datagram; an error when a length does not fit.
zulErr::Result<std::vector<NetlinkMessage>> parseMessages(std::span<const uint8_t> data) {
  // A datagram may hold several messages back to back; each is parsed in turn.
  std::vector<NetlinkMessage> out;
  while (!data.empty()) {
    if (data.size() < sizeof(nlmsghdr)) {
      return zulErr::Fail("malformed netlink answer (" + std::to_string(data.size()) +
                          " bytes left after the last message)");
    }
    nlmsghdr h;
    std::memcpy(&h, data.data(), sizeof h);
    // The length must cover at least the header and must stay inside what is left of the datagram.
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > data.size()) {
      return zulErr::Fail("malformed netlink answer (message length " +
                          std::to_string(h.nlmsg_len) + " of " + std::to_string(data.size()) +
                          " bytes)");
    }
    out.push_back(NetlinkMessage{h.nlmsg_type, h.nlmsg_flags, h.nlmsg_seq,
                                 data.subspan(sizeof h, h.nlmsg_len - sizeof h)});
    // Moves on by the padded length, capped at what is left, because the last message may lack its
    // padding.
    data = data.subspan(std::min<size_t>(align4(h.nlmsg_len), data.size()));
  }
  return out;
}

// An NLMSG_ERROR message: its error number (positive, 0 for an ack) and the
// kernel's explanation. The payload is the error number, the header of the
// request, then (unless the kernel capped it) the request's body, then the
// extended-ack attributes.
struct errorAnswer {
  int error = 0;
  uint32_t requestSeq = 0;
  std::string text;
};
zulErr::Result<errorAnswer> parseError(const NetlinkMessage& m) {
  if (m.payload.size() < sizeof(nlmsgerr)) {
    return zulErr::Fail("malformed netlink answer (error message of " +
                        std::to_string(m.payload.size()) + " bytes)");
  }
  nlmsgerr e;
  std::memcpy(&e, m.payload.data(), sizeof e);
  // The kernel sends a negative errno; it is stored positive, and 0 stays 0 for a plain ack.
  errorAnswer out{e.error < 0 ? -e.error : e.error, e.msg.nlmsg_seq, {}};
  if (m.flags & NLM_F_ACK_TLVS) {
    // The extended-ack attributes follow the int error and then either the bare request header
    // (capped) or the whole padded request; a capped ack gives 4 + 16 = 20 bytes.
    size_t at =
        sizeof(int) + ((m.flags & NLM_F_CAPPED) ? sizeof(nlmsghdr) : align4(e.msg.nlmsg_len));
    // An ack with nothing after that point carries no explanation.
    if (at < m.payload.size()) {
      if (auto text = NetlinkAttrs(m.payload.subspan(at)).String(NLMSGERR_ATTR_MSG)) {
        out.text = *text;
      }
    }
  }
  return out;
}

}  // namespace

zulErr::Error SystemCallError(std::string_view op, int errnum, std::string_view kernelText) {
  // Gives "op: <system text> (errno n)", or "op: <system text> (errno n; <kernel text>)" when the
  // kernel explained itself.
  std::string s = std::string(op) + ": " + zulSys::SystemErrorText(static_cast<uint32_t>(errnum)) +
                  " (errno " + std::to_string(errnum);
  if (!kernelText.empty()) s += "; " + std::string(kernelText);
  return zulErr::Error(s + ")");
}

// --- NetlinkRequest ---------------------------------------------------------

void NetlinkRequest::append(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Zero padding after every piece keeps the next piece 4-byte aligned.
  buf_.insert(buf_.end(), p, p + len);
  buf_.resize(align4(buf_.size()), 0);
}

void NetlinkRequest::beginMessage(uint16_t type, uint16_t flags) {
  // The start is recorded before the header, so Start(i) and End(i) cover the whole message.
  starts_.push_back(buf_.size());
  nlmsghdr h{};
  h.nlmsg_type = type;
  // NLM_F_REQUEST is always added; callers pass only the flags of the operation.
  h.nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST);
  append(&h, sizeof h);
}

void NetlinkRequest::finishMessage() {
  // Sets the length of the last message to cover everything from its start. Attr and BeginNest
  // call this after every piece, so the header always holds the current length.
  auto len = static_cast<uint32_t>(buf_.size() - starts_.back());
  std::memcpy(buf_.data() + starts_.back() + offsetof(nlmsghdr, nlmsg_len), &len, sizeof len);
}

void NetlinkRequest::Attr(uint16_t type, const void* data, size_t len) {
  rtattr a{};
  // rta_len counts the header and the payload but not the padding; AttrU32 gives 8.
  a.rta_len = static_cast<unsigned short>(sizeof a + len);
  a.rta_type = type;
  // The 4-byte attribute header is already aligned, so it is inserted without padding.
  buf_.insert(buf_.end(), reinterpret_cast<const uint8_t*>(&a),
              reinterpret_cast<const uint8_t*>(&a) + sizeof a);
  append(data, len);
  finishMessage();
}

void NetlinkRequest::AttrString(uint16_t type, std::string_view s) {
  std::string z(s);
  // The payload includes the terminating zero: "eth0" gives 5 bytes and rta_len 9, padded to 12.
  Attr(type, z.c_str(), z.size() + 1);
}

// Returns the offset of the nest's header; its rta_len stays 0 until EndNest.
size_t NetlinkRequest::BeginNest(uint16_t type) {
  size_t at = buf_.size();
  rtattr a{};
  a.rta_type = static_cast<unsigned short>(type | NLA_F_NESTED);
  append(&a, sizeof a);
  finishMessage();
  return at;
}

void NetlinkRequest::EndNest(size_t at) {
  // Covers the nest header and every nested attribute with its padding. It must come after the
  // last inner attribute and before the next sibling; the message length was already kept current
  // by the inner calls.
  auto len = static_cast<unsigned short>(buf_.size() - at);
  std::memcpy(buf_.data() + at + offsetof(rtattr, rta_len), &len, sizeof len);
}

// --- NetlinkAttrs / NetlinkMessage -------------------------------------------

NetlinkAttrs::NetlinkAttrs(std::span<const uint8_t> bytes) {
  // The walk goes on while a whole attribute header remains.
  while (bytes.size() >= sizeof(rtattr)) {
    rtattr a;
    std::memcpy(&a, bytes.data(), sizeof a);
    // A bad length ends the walk; the attributes read before it stay in all_.
    if (a.rta_len < sizeof a || a.rta_len > bytes.size()) {
      malformed_ = true;
      return;
    }
    // Masking the type drops the nested and byte-order flags, so Get(type) finds an attribute
    // whatever flags it was sent with.
    all_.emplace_back(static_cast<uint16_t>(a.rta_type & NLA_TYPE_MASK),
                      bytes.subspan(sizeof a, a.rta_len - sizeof a));
    // The last attribute may end without padding, hence the cap.
    bytes = bytes.subspan(std::min<size_t>(align4(a.rta_len), bytes.size()));
  }
  // Leftover bytes too short for a header also mark the list malformed.
  if (!bytes.empty()) malformed_ = true;
}

std::optional<std::span<const uint8_t>> NetlinkAttrs::Get(uint16_t type) const {
  for (const auto& [t, payload] : all_) {
    // The first attribute of the type wins; All() gives the repeats.
    if (t == type) return payload;
  }
  return std::nullopt;
}

std::optional<uint32_t> NetlinkAttrs::U32(uint16_t type) const {
  auto p = Get(type);
  // A payload shorter than 4 bytes gives nullopt; a longer one yields its first 4 bytes.
  if (!p || p->size() < sizeof(uint32_t)) return std::nullopt;
  uint32_t v;
  std::memcpy(&v, p->data(), sizeof v);
  return v;
}

std::optional<std::string> NetlinkAttrs::String(uint16_t type) const {
  auto p = Get(type);
  if (!p) return std::nullopt;
  // The text ends at the first zero; a payload with no zero is kept whole.
  std::string s(reinterpret_cast<const char*>(p->data()), p->size());
  if (auto z = s.find('\0'); z != std::string::npos) s.resize(z);
  return s;
}

NetlinkAttrs NetlinkMessage::Attrs(size_t headerSize) const {
  // The header size is padded, and a header longer than the payload gives an empty attribute list.
  return NetlinkAttrs(payload.subspan(std::min(align4(headerSize), payload.size())));
}

// --- NetlinkSocket -----------------------------------------------------------

NetlinkSocket::NetlinkSocket(zulSys::UniqueFd fd, std::string op)
    : fd_(std::move(fd)), op_(std::move(op)) {}

zulErr::Result<NetlinkSocket> NetlinkSocket::Open(std::string_view op) {
  zulSys::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return zulErr::Fail(SystemCallError(op, errno));
  // The kernel's explanation of a refusal, and acks without a copy of the
  // request; kernels without them still work, with plainer acks.
  int on = 1;
  ::setsockopt(fd.get(), SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
  ::setsockopt(fd.get(), SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
  // A zeroed local address, with port id 0, lets the kernel pick this socket's port id.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return zulErr::Fail(SystemCallError(op, errno));
  }
  // The FORCE options may go past the system's limit but need privilege. When they are refused,
  // the plain option is asked, and the kernel caps it at the limit; Exchange later reads back
  // whatever size was granted.
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd.get(), SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      ::setsockopt(fd.get(), SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
  // Connected to the kernel (port 0): the kernel refuses other senders.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // Fails only on a socket that cannot address the kernel; from here on every send goes to the
  // kernel.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != 0) {
    return zulErr::Fail(SystemCallError(op, errno));
  }
  return NetlinkSocket(std::move(fd), std::string(op));
}

zulErr::Error NetlinkSocket::fail(std::string_view what) const {
  return zulErr::Error(op_ + ": " + std::string(what));
}

zulErr::Status NetlinkSocket::sendAll(std::span<const uint8_t> bytes) {
  for (;;) {
    // A netlink send is one datagram, so a short count is reported and not resent, since the rest
    // would be split off from its messages. EINTR repeats the whole send.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(bytes.size())) return {};
    if (n >= 0) return zulErr::Fail(fail("netlink request sent in part"));
    if (errno != EINTR) return zulErr::Fail(SystemCallError(op_, errno));
  }
}

// Waits until fd is readable or the time is up; false on time-out.
static zulErr::Result<bool> waitReadable(int fd, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so retries after EINTR do not lengthen the total wait.
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // With no time left poll still runs once with a zero wait, and only an overdue deadline
    // returns at once.
    if (left.count() < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return zulErr::Fail(SystemCallError("poll", errno));
  }
}

zulErr::Result<size_t> NetlinkSocket::receive() {
  // The buffer only grows and is reused by later receives.
  if (buf_.size() < kInitialBuffer) buf_.resize(kInitialBuffer);
  for (;;) {
    // The size of the next datagram first, so a big one is never cut.
    ssize_t n = ::recv(fd_.get(), buf_.data(), buf_.size(), MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (n >= 0) {
      if (static_cast<size_t>(n) > buf_.size()) buf_.resize(static_cast<size_t>(n));
      n = ::recv(fd_.get(), buf_.data(), buf_.size(), MSG_DONTWAIT);
      if (n >= 0) return static_cast<size_t>(n);
    }
    // Reached when either recv fails; errno belongs to the call that failed.
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return zulErr::Fail(SystemCallError(op_, errno));
    // Nothing is queued yet: wait up to the timeout, then peek again.
    auto ready = waitReadable(fd_.get(), timeout_);
    if (!ready) return zulErr::Fail(ready.error());
    if (!*ready) {
      return zulErr::Fail(
          fail("no netlink answer within " + std::to_string(timeout_.count()) + " ms"));
    }
  }
}

zulErr::Result<std::vector<NetlinkAck>> NetlinkSocket::Exchange(NetlinkRequest& req) {
  const size_t count = req.Count();
  std::vector<NetlinkAck> acks(count);
  std::vector<bool> answered(count, false);
  // The numbers base to base+count-1 belong to this exchange; with seq_ at 10 and three messages
  // they are 11, 12 and 13, and seq_ moves to 13 even if the exchange then fails.
  const uint32_t base = seq_ + 1;
  seq_ += static_cast<uint32_t>(count);
  std::span<uint8_t> bytes = req.Bytes();
  for (size_t i = 0; i < count; ++i) {
    nlmsghdr h;
    // The header is copied out and back with memcpy, so no typed pointer into the byte buffer is
    // made.
    std::memcpy(&h, bytes.data() + req.Start(i), sizeof h);
    h.nlmsg_seq = base + static_cast<uint32_t>(i);
    // NLM_F_ACK makes the kernel answer every message, done or refused, with NLMSG_ERROR, and the
    // loop below counts on one such answer per message.
    h.nlmsg_flags |= NLM_F_ACK;
    std::memcpy(bytes.data() + req.Start(i), &h, sizeof h);
  }

  // A failed getsockopt leaves 0, which gives the floor of 16 messages and 4096 bytes per send.
  int rcvbuf = 0, sndbuf = 0;
  socklen_t len = sizeof rcvbuf;
  ::getsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
  len = sizeof sndbuf;
  ::getsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
  const size_t messagesPerSend = std::clamp(static_cast<size_t>(std::max(rcvbuf, 0)) / kAckRoom,
                                            kMinMessagesPerSend, kMaxMessagesPerSend);
  // Half the send buffer, and never less than 4096 bytes.
  const size_t bytesPerSend = std::max<size_t>(static_cast<size_t>(std::max(sndbuf, 0)) / 2, 4096);

  // Room for the acks of one receive call (left uninitialised: the kernel
  // fills what it uses, and a single route change needs one slot).
  const unsigned nSlots = static_cast<unsigned>(std::min({count, kAckSlots, messagesPerSend}));
  std::unique_ptr<uint8_t[]> slots(new uint8_t[nSlots * kAckSlotSize]);
  std::vector<iovec> iov(nSlots);
  std::vector<mmsghdr> msgs(nSlots);

  for (size_t first = 0; first < count;) {
    // One send of as many messages as fit the limits.
    size_t last = first;
    // The first message of a batch always goes out, even when it is larger than bytesPerSend, so
    // every pass makes progress. With 100-byte messages and 4096 bytes per send, 40 go out,
    // because a 41st would bring the batch to 4100 bytes.
    while (last < count && last - first < messagesPerSend &&
           (last == first || req.End(last) - req.Start(first) <= bytesPerSend)) {
      ++last;
    }
    if (auto s = sendAll(bytes.subspan(req.Start(first), req.End(last - 1) - req.Start(first)));
        !s) {
      return zulErr::Fail(s.error());
    }
    // Every ack of this batch is read before the next send, which keeps the receive buffer from
    // overflowing.
    size_t pending = last - first;
    while (pending > 0) {
      // recvmmsg writes msg_len and the flags, so the headers are set up again before each call.
      for (unsigned k = 0; k < nSlots; ++k) {
        iov[k] = {slots.get() + k * kAckSlotSize, kAckSlotSize};
        msgs[k] = {};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      int got = ::recvmmsg(fd_.get(), msgs.data(), nSlots, MSG_DONTWAIT, nullptr);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          return zulErr::Fail(SystemCallError(op_, errno));
        }
        auto ready = waitReadable(fd_.get(), timeout_);
        if (!ready) return zulErr::Fail(ready.error());
        if (!*ready) {
          return zulErr::Fail(fail("no netlink answer within " + std::to_string(timeout_.count()) +
                                   " ms (" + std::to_string(pending) + " of " +
                                   std::to_string(count) + " messages unanswered)"));
        }
        continue;
      }
      for (int k = 0; k < got; ++k) {
        // A cut datagram fails the exchange; parsing it would read partial messages.
        if (msgs[k].msg_hdr.msg_flags & MSG_TRUNC) {
          return zulErr::Fail(
              fail("netlink answer larger than " + std::to_string(kAckSlotSize) + " bytes"));
        }
        auto parsed = parseMessages(
            std::span<const uint8_t>(slots.get() + k * kAckSlotSize, msgs[k].msg_len));
        if (!parsed) return zulErr::Fail(fail(parsed.error().Message()));
        for (const NetlinkMessage& m : *parsed) {
          // Only acks belong to an exchange; an answer of an earlier,
          // abandoned exchange carries an older sequence number.
          if (m.type != NLMSG_ERROR) continue;
          auto e = parseError(m);
          if (!e) return zulErr::Fail(fail(e.error().Message()));
          uint32_t seq = m.seq;
          // Acks outside this batch's numbers are skipped. The same check keeps i inside acks.
          if (seq < base + first || seq >= base + last) continue;
          size_t i = seq - base;
          // A second ack for the same message ends the exchange as malformed and is never counted
          // twice.
          if (answered[i]) {
            return zulErr::Fail(fail("malformed netlink answer (two answers to message " +
                                     std::to_string(seq) + ")"));
          }
          answered[i] = true;
          // An error of 0 means the kernel carried the message out.
          acks[i] = {e->error, std::move(e->text)};
          --pending;
        }
      }
    }
    first = last;
  }
  return acks;
}

zulErr::Status NetlinkSocket::Do(NetlinkRequest& req) {
  auto acks = Exchange(req);
  if (!acks) return zulErr::Fail(acks.error());
  for (const NetlinkAck& a : *acks) {
    // Only the first refused message is reported; later acks are not looked at.
    if (a.error != 0) return zulErr::Fail(SystemCallError(op_, a.error, a.kernelText));
  }
  return {};
}

zulErr::Status NetlinkSocket::Query(
    NetlinkRequest& req, const std::function<void()>& begin,
    const std::function<zulErr::Status(const NetlinkMessage&)>& each) {
  // Only the header at offset 0 is stamped, so the request must be a single message. NLM_F_ACK is
  // not added here.
  std::span<uint8_t> bytes = req.Bytes();
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    // begin runs before the first attempt too, so the caller clears its collection in one place.
    begin();
    // A new number for each attempt means that leftovers of an interrupted attempt are skipped
    // below.
    const uint32_t seq = ++seq_;
    std::memcpy(bytes.data() + offsetof(nlmsghdr, nlmsg_seq), &seq, sizeof seq);
    if (auto s = sendAll(bytes); !s) return s;
    bool interrupted = false;
    bool done = false;
    while (!done) {
      auto n = receive();
      if (!n) return zulErr::Fail(n.error());
      auto parsed = parseMessages(std::span<const uint8_t>(buf_.data(), *n));
      if (!parsed) return zulErr::Fail(fail(parsed.error().Message()));
      for (const NetlinkMessage& m : *parsed) {
        if (m.seq != seq) continue;  // an answer to an earlier request
        // An interrupted dump is still read to its end before it is repeated, so no old answers of
        // the same number remain.
        if (m.flags & NLM_F_DUMP_INTR) interrupted = true;
        if (m.type == NLMSG_DONE) {
          // NLMSG_DONE carries an int status, and a negative value is the errno of a failed dump.
          int32_t status = 0;
          if (m.payload.size() >= sizeof status)
            std::memcpy(&status, m.payload.data(), sizeof status);
          if (status < 0) return zulErr::Fail(SystemCallError(op_, -status));
          done = true;
          break;
        }
        // An ack of 0 ends a request the kernel answered only with an ack; any other value fails
        // the query.
        if (m.type == NLMSG_ERROR) {
          auto e = parseError(m);
          if (!e) return zulErr::Fail(fail(e.error().Message()));
          if (e->error != 0) return zulErr::Fail(SystemCallError(op_, e->error, e->text));
          done = true;
          break;
        }
        if (m.type == NLMSG_NOOP) continue;
        if (m.type == NLMSG_OVERRUN) return zulErr::Fail(fail("netlink answer overrun"));
        if (auto s = each(m); !s) return s;
        // A single answer (not part of a dump) ends the query.
        if (!(m.flags & NLM_F_MULTI)) {
          done = true;
          break;
        }
      }
    }
    // An attempt with no interrupted message ends the query; otherwise the loop tries again, up to
    // kDumpAttempts in all.
    if (!interrupted) return {};
  }
  return zulErr::Fail(fail("the kernel's table kept changing while it was read (" +
                           std::to_string(kDumpAttempts) + " attempts)"));
}

}  // namespace zulNet
