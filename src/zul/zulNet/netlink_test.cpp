// The netlink client against a kernel played by the test: a socket pair whose
// far end reads each request and answers with bytes the test chooses, so
// answers that a real kernel never gives (malformed, missing, doubled, stale)
// can be sent.
#include "zul/zulNet/netlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "zul/zulNet/route.h"

namespace zulNet {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// One request message as the fake kernel sees it.
struct seen {
  uint16_t type, flags;
  uint32_t seq;
};

std::vector<seen> messagesOf(std::span<const uint8_t> d) {
  std::vector<seen> out;
  while (d.size() >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, d.data(), sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > d.size()) break;
    out.push_back({h.nlmsg_type, h.nlmsg_flags, h.nlmsg_seq});
    // Steps by the padded length, clamped to what is left, so an unpadded last message still ends
    // the loop; a length of 19 steps 20 bytes.
    d = d.subspan(std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), d.size()));
  }
  return out;
}

// A message: header, then payload bytes.
Bytes message(uint16_t type, uint16_t flags, uint32_t seq, const Bytes& payload = {}) {
  nlmsghdr h{};
  // The length counts header and payload but not the padding added below: a 3-byte payload gives
  // nlmsg_len 19 in a 20-byte buffer.
  h.nlmsg_len = static_cast<uint32_t>(sizeof h + payload.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  h.nlmsg_seq = seq;
  Bytes b(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + sizeof h);
  // Splits one received datagram into the headers of its messages. It stops at the first header
  // whose length is shorter than a header or runs past the bytes left, so a bad length can neither
  // loop forever nor read out of bounds.
  b.insert(b.end(), payload.begin(), payload.end());
  b.resize(NLMSG_ALIGN(b.size()), 0);
  return b;
}

// An ack (error 0) or refusal of message seq, capped, with an optional text.
Bytes ack(uint32_t seq, int error = 0, const std::string& text = {}) {
  nlmsgerr e{};
  // The test passes a positive errno and the message carries it negated, as the kernel's error
  // messages do.
  e.error = -error;
  e.msg.nlmsg_seq = seq;
  // Only the request's header is echoed, which is what NLM_F_CAPPED below tells the reader.
  e.msg.nlmsg_len = sizeof(nlmsghdr);
  Bytes p(reinterpret_cast<uint8_t*>(&e), reinterpret_cast<uint8_t*>(&e) + sizeof e);
  uint16_t flags = NLM_F_CAPPED;
  if (!text.empty()) {
    flags |= NLM_F_ACK_TLVS;
    nlattr a{};
    // The attribute length counts its header, the text and the terminating zero but not the
    // padding: "no rights" gives 4 + 9 + 1 = 14, padded to 16.
    a.nla_len = static_cast<uint16_t>(sizeof a + text.size() + 1);
    a.nla_type = NLMSGERR_ATTR_MSG;
    p.insert(p.end(), reinterpret_cast<uint8_t*>(&a), reinterpret_cast<uint8_t*>(&a) + sizeof a);
    p.insert(p.end(), text.begin(), text.end());
    p.push_back(0);
    p.resize(NLMSG_ALIGN(p.size()), 0);
  }
  return message(NLMSG_ERROR, flags, seq, p);
}

// Joins messages into one datagram, so several arrive in a single recv.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The far end of one socket pair: answers every request datagram with the
// datagrams that `answer` returns, until the near end closes.
class fakeKernel {
 public:
  using answerFn = std::function<std::vector<Bytes>(const std::vector<seen>&)>;

  explicit fakeKernel(answerFn answer) : answer_(std::move(answer)) {
    int sv[2];
    // SOCK_SEQPACKET keeps datagram boundaries as netlink does; on failure the test is marked
    // failed, and no thread starts.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
      ADD_FAILURE() << "socketpair: " << std::strerror(errno);
      return;
    }
    near_ = sv[0];
    far_ = zulSys::UniqueFd(sv[1]);
    // Started only after far_ is set, because serve reads it at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~fakeKernel() {
    // near_ is still open only if Socket() was never called; shutdown makes the blocked recv in
    // serve return 0, so the join below does not hang.
    if (near_ >= 0) ::close(near_);
    ::shutdown(far_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  // The near end, once.
  NetlinkSocket Socket(std::string op = "TestOp") {
    // std::exchange hands the near end to the socket and leaves -1, so the destructor does not
    // close it a second time.
    NetlinkSocket s(zulSys::UniqueFd(std::exchange(near_, -1)), std::move(op));
    // Bounds each test that the fake leaves unanswered.
    s.SetTimeout(2000ms);
    return s;
  }
  // Counts received datagrams, not the messages inside them.
  int Requests() const { return requests_; }
  std::vector<seen> Seen() {
    // serve appends from its own thread, so the list is copied under the lock.
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  void serve() {
    // 1 MiB, so that a large request datagram is not cut short, since SEQPACKET drops what does
    // not fit.
    Bytes buf(1 << 20);
    for (;;) {
      ssize_t n = ::recv(far_.get(), buf.data(), buf.size(), 0);
      // 0 after shutdown or close and negative on error; either ends the thread.
      if (n <= 0) return;
      auto msgs = messagesOf(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      {
        std::lock_guard g(mu_);
        seen_.insert(seen_.end(), msgs.begin(), msgs.end());
      }
      // Counted before answering, so by the time the client has its answers this request is
      // already included.
      ++requests_;
      for (const Bytes& d : answer_(msgs)) {
        // MSG_NOSIGNAL turns a send to a closed near end into an error instead of a SIGPIPE that
        // would end the test process.
        if (::send(far_.get(), d.data(), d.size(), MSG_NOSIGNAL) < 0) return;
      }
    }
  }

  answerFn answer_;
  int near_ = -1;
  zulSys::UniqueFd far_;
  std::thread thread_;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::vector<seen> seen_;
};

NetlinkRequest getLinks(size_t count = 1) {
  // count requests of the same type with no flags and an empty family header, used wherever any
  // ackable request will do.
  NetlinkRequest r;
  for (size_t i = 0; i < count; ++i) r.Begin(RTM_NEWLINK, 0, ifinfomsg{});
  return r;
}

std::string errorText(const auto& result) {
  // The empty string on success lets the tests compare outcomes as text.
  return result ? "" : result.error().Message();
}

TEST(NetlinkRequest, AlignsAttributesAndPatchesLengths) {
  // Offsets: header and ifinfomsg end at 32, the name at 40, the nest (4 + 8) at 52, the MTU at
  // 60, where the second message starts; ifaddrmsg is 8 bytes, hence 60 + 16 + 8.
  NetlinkRequest r;
  r.Begin(RTM_NEWLINK, NLM_F_CREATE, ifinfomsg{});  // 16 + 16
  r.AttrString(IFLA_IFNAME, "ab");                  // 4 + 3 -> 8
  size_t nest = r.BeginNest(IFLA_AF_SPEC);          // 4
  r.AttrU8(1, 7);                                   // 4 + 1 -> 8
  r.EndNest(nest);
  r.AttrU32(IFLA_MTU, 1399);  // 8
  r.Begin(RTM_NEWADDR, 0, ifaddrmsg{});
  auto b = r.Bytes();
  ASSERT_EQ(r.Count(), 2u);
  EXPECT_EQ(r.Start(1), 60u);
  EXPECT_EQ(b.size(), 60u + 16 + 8);
  nlmsghdr h;
  std::memcpy(&h, b.data(), sizeof h);
  EXPECT_EQ(h.nlmsg_len, 60u);
  // Begin adds NLM_F_REQUEST to the flags it is given.
  EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_CREATE);
  // The name: length 7 (unpadded), then a zero pad byte before the next one.
  EXPECT_EQ(b[32] | b[33] << 8, 7);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[36]), 3), std::string("ab\0", 3));
  EXPECT_EQ(b[39], 0);
  // The nest covers its header and its padded member.
  EXPECT_EQ(b[40] | b[41] << 8, 12);
  EXPECT_EQ(b[42] | b[43] << 8, IFLA_AF_SPEC | NLA_F_NESTED);
  EXPECT_EQ(b[48], 7);
  EXPECT_EQ(b[52] | b[53] << 8, 8);  // the MTU after the nest
  // What was built reads back through the attribute reader.
  NetlinkMessage m{RTM_NEWLINK, 0, 0, b.subspan(16, 44)};
  NetlinkAttrs a = m.Attrs(sizeof(ifinfomsg));
  EXPECT_FALSE(a.Malformed());
  EXPECT_EQ(a.String(IFLA_IFNAME), "ab");
  EXPECT_EQ(a.U32(IFLA_MTU), 1399u);
  EXPECT_EQ(NetlinkAttrs(*a.Get(IFLA_AF_SPEC)).Get(1)->size(), 1u);
}

TEST(NetlinkSocket, AcksAreMatchedBySequenceNumber) {
  // The answers come in reverse order, after a stale ack of an older request,
  // and one carries the kernel's explanation.
  fakeKernel k([](const std::vector<seen>& req) {
    // The stale ack carries a sequence number that no request in this exchange has, so it must be
    // skipped and not matched.
    std::vector<Bytes> out{ack(req[0].seq - 5)};
    out.push_back(ack(req[2].seq));
    out.push_back(ack(req[1].seq, EEXIST, "Route exists"));
    out.push_back(ack(req[0].seq));
    return out;
  });
  NetlinkSocket s = k.Socket();
  NetlinkRequest r = getLinks(3);
  auto acks = s.Exchange(r);
  ASSERT_TRUE(acks) << acks.error().Message();
  ASSERT_EQ(acks->size(), 3u);
  // Results are in request order, not arrival order.
  EXPECT_EQ((*acks)[0].error, 0);
  EXPECT_EQ((*acks)[1].error, EEXIST);
  EXPECT_EQ((*acks)[1].kernelText, "Route exists");
  EXPECT_EQ((*acks)[2].error, 0);
  for (const seen& m : k.Seen()) {
    EXPECT_TRUE(m.flags & NLM_F_ACK);
    EXPECT_TRUE(m.flags & NLM_F_REQUEST);
  }
  // Do turns a refusal into the system's text with its number.
  NetlinkRequest one = getLinks();
  fakeKernel refusing([](const std::vector<seen>& req) {
    return std::vector<Bytes>{ack(req[0].seq, EPERM, "no rights")};
  });
  NetlinkSocket s2 = refusing.Socket("CreateIpForwardEntry");
  // The text joins the op, the system's text for the errno, its number and the kernel's own text.
  EXPECT_EQ(errorText(s2.Do(one)),
            "CreateIpForwardEntry: Operation not permitted (errno 1; no rights)");
}

TEST(NetlinkSocket, LargeExchangesAreSentInPartsAndEachPartAckedFirst) {
  // 300 messages go out in a few sends, each acked before the next, with
  // consecutive sequence numbers. The fake's socket keeps its default 208 KB
  // receive buffer, room for the acks of about 100 messages.
  fakeKernel k([](const std::vector<seen>& req) {
    std::vector<Bytes> out;
    for (const seen& m : req) out.push_back(ack(m.seq));
    return out;
  });
  NetlinkSocket s = k.Socket();
  NetlinkRequest r = getLinks(300);
  auto acks = s.Exchange(r);
  ASSERT_TRUE(acks) << acks.error().Message();
  EXPECT_EQ(acks->size(), 300u);
  // Near 100 acks per part, 300 messages take about 3 sends; the bounds allow one more or one
  // fewer.
  EXPECT_GE(k.Requests(), 2);
  EXPECT_LE(k.Requests(), 4);
  auto seenMsgs = k.Seen();
  ASSERT_EQ(seenMsgs.size(), 300u);
  // Numbers run on across parts, and 300 seen messages show that none were sent twice.
  for (size_t i = 1; i < seenMsgs.size(); ++i) EXPECT_EQ(seenMsgs[i].seq, seenMsgs[0].seq + i);
}

TEST(NetlinkSocket, BadAnswersFailTheExchange) {
  struct badCase {
    const char* name;
    std::function<std::vector<Bytes>(const std::vector<seen>&)> answer;
    std::string text;
  };
  const std::vector<badCase> cases = {
      {"a length past the end of the datagram",
       [](const std::vector<seen>&) {
         // A 36-byte message whose length field's low byte becomes 200, past the end of the
         // datagram.
         Bytes b = message(NLMSG_ERROR, 0, 1, Bytes(20, 0));
         b[0] = 200;
         return std::vector<Bytes>{b};
       },
       "TestOp: malformed netlink answer (message length 200 of 36 bytes)"},
      {"a length shorter than a header",
       [](const std::vector<seen>&) {
         Bytes b = message(NLMSG_ERROR, 0, 1);
         // 8 is less than the 16-byte header.
         b[0] = 8;
         return std::vector<Bytes>{b};
       },
       "TestOp: malformed netlink answer (message length 8 of 16 bytes)"},
      {"an error message too short for its error",
       [](const std::vector<seen>& req) {
         // 4 payload bytes cannot hold an nlmsgerr, which is an int plus an echoed header.
         return std::vector<Bytes>{message(NLMSG_ERROR, 0, req[0].seq, Bytes(4, 0))};
       },
       "TestOp: malformed netlink answer (error message of 4 bytes)"},
      {"two answers to one message",
       [](const std::vector<seen>& req) {
         // Both acks share one datagram.
         return std::vector<Bytes>{cat({ack(req[0].seq), ack(req[0].seq)})};
       },
       "TestOp: malformed netlink answer (two answers to message"},
      {"no answer", [](const std::vector<seen>&) { return std::vector<Bytes>{}; },
       "TestOp: no netlink answer within 300 ms (2 of 2 messages unanswered)"},
  };
  for (const badCase& c : cases) {
    fakeKernel k(c.answer);
    NetlinkSocket s = k.Socket();
    // The short timeout keeps the no-answer case quick.
    s.SetTimeout(300ms);
    NetlinkRequest r = getLinks(2);
    auto acks = s.Exchange(r);
    ASSERT_FALSE(acks) << c.name;
    // starts_with, because the two-answers text continues with details.
    EXPECT_TRUE(acks.error().Message().starts_with(c.text))
        << c.name << ": " << acks.error().Message();
  }
}

// A dump answer message of type RTM_NEWLINK carrying index i.
Bytes linkMessage(uint32_t seq, int index, uint16_t flags = NLM_F_MULTI) {
  ifinfomsg ifi{};
  ifi.ifi_index = index;
  return message(
      RTM_NEWLINK, flags, seq,
      Bytes(reinterpret_cast<uint8_t*>(&ifi), reinterpret_cast<uint8_t*>(&ifi) + sizeof ifi));
}

TEST(NetlinkSocket, DumpsReadEveryPartUntilDoneAndRetryWhenInterrupted) {
  // First attempt marked interrupted; the second is whole, in two datagrams,
  // with a stale message between.
  std::atomic<int> attempt{0};
  fakeKernel k([&](const std::vector<seen>& req) {
    uint32_t seq = req[0].seq;
    // The first attempt's row carries NLM_F_DUMP_INTR, so the client throws away that dump and
    // asks again.
    if (attempt++ == 0) {
      return std::vector<Bytes>{cat({linkMessage(seq, 9, NLM_F_MULTI | NLM_F_DUMP_INTR),
                                     message(NLMSG_DONE, NLM_F_MULTI, seq, Bytes(4, 0))})};
    }
    // The seq - 1 row is stale and must be dropped; index 9 came from the interrupted attempt.
    return std::vector<Bytes>{
        cat({linkMessage(seq, 1), linkMessage(seq - 1, 66)}),
        cat({linkMessage(seq, 2), message(NLMSG_DONE, NLM_F_MULTI, seq, Bytes(4, 0))})};
  });
  NetlinkSocket s = k.Socket();
  NetlinkRequest r;
  r.Begin(RTM_GETLINK, NLM_F_DUMP, ifinfomsg{});
  std::vector<int> got;
  int begins = 0;
  auto st = s.Query(
      r,
      [&] {
        // begin runs once per attempt and clears the rows, so only the last whole dump remains.
        ++begins;
        got.clear();
      },
      [&](const NetlinkMessage& m) -> zulErr::Status {
        got.push_back(m.Header<ifinfomsg>()->ifi_index);
        return {};
      });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(begins, 2);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));

  // A dump that never settles, and a refused one.
  fakeKernel restless([](const std::vector<seen>& req) {
    return std::vector<Bytes>{cat({linkMessage(req[0].seq, 1, NLM_F_MULTI | NLM_F_DUMP_INTR),
                                   message(NLMSG_DONE, NLM_F_MULTI, req[0].seq, Bytes(4, 0))})};
  });
  NetlinkSocket s2 = restless.Socket();
  auto none = [](const NetlinkMessage&) -> zulErr::Status { return {}; };
  EXPECT_EQ(errorText(s2.Query(
                r, [] {}, none)),
            "TestOp: the kernel's table kept changing while it was read (3 attempts)");
  fakeKernel refusing(
      [](const std::vector<seen>& req) { return std::vector<Bytes>{ack(req[0].seq, EPERM)}; });
  NetlinkSocket s3 = refusing.Socket();
  EXPECT_EQ(errorText(s3.Query(
                r, [] {}, none)),
            "TestOp: Operation not permitted (errno 1)");
}

// The route system over sockets answered by fake kernels.
class fakeRouteSystem {
 public:
  explicit fakeRouteSystem(fakeKernel::answerFn answer)
      : sys_(NewNetlinkRouteSystem([this, answer](std::string_view op) {
          kernels_.push_back(std::make_unique<fakeKernel>(answer));
          return zulErr::Result<NetlinkSocket>(kernels_.back()->Socket(std::string(op)));
        })) {}
  RouteSystem& Sys() { return *sys_; }

 private:
  std::vector<std::unique_ptr<fakeKernel>> kernels_;
  std::unique_ptr<RouteSystem> sys_;
};

TEST(NetlinkRouteSystem, KernelAnswersBecomeRowResultsAndNamedErrors) {
  mIB_IPFORWARDROW row;
  row.DwForwardDest = RowWord(IP::V4(1, 2, 3, 0));
  row.DwForwardMask = RowWord(IP::V4(255, 255, 255, 0));
  row.DwForwardNextHop = RowWord(IP::V4(10, 0, 0, 1));
  row.DwForwardIfIndex = 2;
  row.DwForwardMetric1 = 30;
  auto answering = [](int error) {
    return [error](const std::vector<seen>& req) {
      return std::vector<Bytes>{ack(req[0].seq, error)};
    };
  };
  using R = RouteSystem::RowResult;
  fakeRouteSystem exists(answering(EEXIST)), gone(answering(ESRCH)), absent(answering(ENOENT)),
      denied(answering(EPERM));
  // EEXIST maps to AlreadyExists, while ESRCH and ENOENT both map to NotFound; other errors become
  // text naming the op and the row.
  EXPECT_EQ(exists.Sys().CreateEntry(row), R::AlreadyExists);
  EXPECT_EQ(gone.Sys().DeleteEntry(row), R::NotFound);
  EXPECT_EQ(absent.Sys().SetEntry(row), R::NotFound);
  EXPECT_EQ(errorText(denied.Sys().CreateEntry(row)),
            "CreateIpForwardEntry 1.2.3.0/24 via 10.0.0.1 if 2: Operation not permitted (errno 1)");
  EXPECT_EQ(errorText(denied.Sys().DeleteEntry(row)),
            "DeleteIpForwardEntry 1.2.3.0/24 via 10.0.0.1 if 2: Operation not permitted (errno 1)");

  fakeRouteSystem garbled([](const std::vector<seen>&) {
    // 24 bytes whose length field claims 99.
    Bytes b = message(RTM_NEWROUTE, NLM_F_MULTI, 1, Bytes(8, 0));
    b[0] = 99;
    return std::vector<Bytes>{b};
  });
  EXPECT_EQ(errorText(garbled.Sys().ReadForwardTable()),
            "GetIpForwardTable: malformed netlink answer (message length 99 of 24 bytes)");
  EXPECT_EQ(errorText(garbled.Sys().ListDevices()),
            "getadaptersaddresses: malformed netlink answer (message length 99 of 24 bytes)");
}

}  // namespace
}  // namespace zulNet
