/*
 * Tests the UDP dialer and its connections against a loopback peer built on a plain asio socket.
 * Each fixture test dials the peer and sends one datagram first, so the peer learns the
 * connection's local endpoint and can send back to it. The peer drives its own io_context a call
 * at a time, so every receive is bounded and no background thread is needed. The tests cover dial
 * errors, datagrams both ways, deadlines, Close waking blocked readers, ICMP refusals, batch reads
 * and writes, binding to a local address and bracketed IPv6 addresses.
 */
#include "zul/zulNet/udpConn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace zulNet {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Wine leaves out what a real Windows reports on UDP sockets after an ICMP
// port unreachable (WSAECONNRESET); the test that needs it skips there.
bool runsUnderWine() {
#ifdef _WIN32
  // The compatibility layer is recognised by an extra export in ntdll; on a real Windows
  // GetProcAddress returns null and this is false.
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

// Byte i is seed + 7*i, wrapping at 256: pattern(3, 1) is {1, 8, 15}. Different seeds and lengths
// give payloads a comparison can tell apart.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// The far side: a plain UDP socket on loopback, every wait bounded.
class Peer {
 public:
  // Port 0 lets the system pick a free port on the given address; the asio constructor throws if
  // the address cannot be bound, which the IPv6 test relies on.
  explicit Peer(const asio::ip::address& at = asio::ip::address_v4::loopback())
      : sock_(io_, udp::endpoint(at, 0)) {}

  std::string Addr() const {
    auto ep = sock_.local_endpoint();
    return JoinHostPort(ep.address().to_string(), ep.port());
  }
  uint16_t Port() const { return sock_.local_endpoint().port(); }

  // One datagram and its sender, or nothing within `limit`.
  std::optional<std::pair<Bytes, udp::endpoint>> Recv(std::chrono::milliseconds limit = 3s) {
    // 65536 bytes holds any UDP payload, so a datagram is never cut here.
    Bytes buf(65536);
    udp::endpoint from;
    std::optional<size_t> got;
    // The handler captures buf, from and got by reference, so it must have run before this
    // function returns; the steps below make sure it has.
    sock_.async_receive_from(asio::buffer(buf), from, [&](boost::system::error_code ec, size_t n) {
      if (!ec) got = n;
    });
    // A previous run_for or run leaves the context stopped, and a stopped context runs nothing
    // until it is restarted.
    io_.restart();
    // Returns early once the handler has run and the context runs out of work, otherwise after
    // `limit`.
    io_.run_for(limit);
    // Not stopped means the receive is still pending. Cancelling it and running to completion lets
    // the handler finish with an error, leaving got empty, before the locals go away.
    if (!io_.stopped()) {
      sock_.cancel();
      io_.restart();
      io_.run();
    }
    if (!got) return std::nullopt;
    buf.resize(*got);
    return std::make_pair(std::move(buf), from);
  }

  void SendTo(std::span<const uint8_t> b, const udp::endpoint& to) {
    sock_.send_to(asio::buffer(b.data(), b.size()), to);
  }

  void Close() { sock_.close(); }

 private:
  asio::io_context io_;
  udp::socket sock_;
};

// A connection to a Peer, and the peer's view of the connection's address
// (learnt from a first datagram).
class UdpConn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peer only knows its own address, so one datagram written through the connection is how
    // it learns the client endpoint it later sends to.
    auto c = DialUdp("udp", peer.Addr());
    ASSERT_TRUE(c) << c.error().Message();
    conn = *c;
    ASSERT_TRUE(conn->Write(pattern(1, 0)));
    auto first = peer.Recv();
    ASSERT_TRUE(first);
    client = first->second;
  }
  void TearDown() override {
    if (conn) (void)conn->Close();
  }

  // Reads into a buffer of `cap` bytes and shrinks it to the count returned, so the result
  // compares directly with a pattern.
  zulErr::Result<Bytes> read(size_t cap = 4096) {
    Bytes buf(cap);
    auto n = conn->Read(buf);
    if (!n) return zulErr::Fail(n.error());
    buf.resize(*n);
    return buf;
  }

  Peer peer;
  ConnPtr conn;
  udp::endpoint client;
};

// Each message is "dial <network> <address>: <reason>". The network and address are quoted as
// given, even when empty.
TEST(UdpDial, RefusesBadNetworksAndAddresses) {
  struct Case {
    const char *network, *address, *want;
  } cases[] = {
      {"tcp", "127.0.0.1:1", "dial tcp: unknown network tcp"},
      {"", "127.0.0.1:1", "dial : unknown network "},
      {"udp", "127.0.0.1", "dial udp 127.0.0.1: missing port in address"},
      {"udp", "127.0.0.1:abc", "dial udp 127.0.0.1:abc: invalid port"},
      {"udp", "127.0.0.1:65536", "dial udp 127.0.0.1:65536: invalid port"},
      {"udp", "::1:31004", "dial udp ::1:31004: too many colons in address"},
      {"udp", "[::1:31004", "dial udp [::1:31004: missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = DialUdp(c.network, c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().Message(), c.want);
  }

  UdpDialOptions refuse;
  // Whatever BeforeConnect returns is appended to the dial prefix unchanged.
  refuse.BeforeConnect = [](intptr_t, bool) -> zulErr::Status { return zulErr::Fail("marked no"); };
  auto r = NewUdpDialer(refuse)("udp", "127.0.0.1:31004");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial udp 127.0.0.1:31004: marked no");

  UdpDialOptions badLocal;
  badLocal.LocalAddr = "127.0.0.1:x";
  // A LocalAddr that fails to parse is reported inside the dial error as "bind <LocalAddr>:
  // <reason>".
  r = DialUdp("udp", "127.0.0.1:31004", badLocal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial udp 127.0.0.1:31004: bind 127.0.0.1:x: invalid port");
}

TEST_F(UdpConn, DatagramsBothWaysWithTheSocketsAddresses) {
  EXPECT_EQ(conn->RemoteAddr(), peer.Addr());
  // The peer saw the datagram come from this port, so the connection's LocalAddr must name the
  // same one.
  EXPECT_EQ(conn->LocalAddr(), "127.0.0.1:" + std::to_string(client.port()));

  const Bytes out = pattern(1400, 1);
  auto w = conn->Write(out);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(*w, out.size());
  auto got = peer.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, out);

  // A zero-length datagram is read as an empty, successful result rather than as end of stream.
  for (size_t n : {size_t{0}, size_t{1}, size_t{4096}}) {
    peer.SendTo(pattern(n, 2), client);
    auto r = read();
    ASSERT_TRUE(r) << n << ": " << r.error().Message();
    EXPECT_EQ(*r, pattern(n, 2)) << n;
  }
  // A datagram longer than the buffer is cut (Linux hands over its first bytes,
  // wine none), not an error, and the connection reads on.
  const Bytes big = pattern(100, 3);
  peer.SendTo(big, client);
  // A 10-byte buffer for a 100-byte datagram: at most the first 10 bytes come back, and they must
  // match the start of `big`.
  auto cut = read(10);
  ASSERT_TRUE(cut) << cut.error().Message();
  ASSERT_LE(cut->size(), 10u);
  EXPECT_TRUE(std::equal(cut->begin(), cut->end(), big.begin()));
  peer.SendTo(pattern(5, 4), client);
  auto next = read();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, pattern(5, 4));
}

TEST_F(UdpConn, DeadlinesEndReadsAndWritesWithATimeout) {
  auto start = std::chrono::steady_clock::now();
  // 150ms is long enough to measure and short enough for the test. The 3s bound below shows the
  // deadline, not some other wait, ended the read.
  ASSERT_TRUE(conn->SetReadDeadline(start + 150ms));
  auto r = read();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "read udp " + conn->LocalAddr() + "->" + conn->RemoteAddr() + ": i/o timeout");
  EXPECT_TRUE(IsIoTimeout(r));
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3s);

  // A deadline already past fails at once; clearing it lets calls wait again.
  ASSERT_TRUE(conn->SetDeadline(std::chrono::steady_clock::now() - 1s));
  EXPECT_TRUE(IsIoTimeout(read()));
  auto w = conn->Write(pattern(5, 5));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(),
            "write udp " + conn->LocalAddr() + "->" + conn->RemoteAddr() + ": i/o timeout");

  // kNoDeadline removes both deadlines, so the read below waits for the peer's datagram.
  ASSERT_TRUE(conn->SetDeadline(kNoDeadline));
  peer.SendTo(pattern(10, 10), client);
  auto ok = read();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, pattern(10, 10));
}

TEST_F(UdpConn, CloseWakesABlockedReaderAndEndsTheConnection) {
  std::atomic<bool> done{false};
  zulErr::Result<Bytes> result = Bytes{};
  std::thread reader([&] {
    result = read();
    done = true;
  });
  // 100ms gives the reader time to block in Read; done still false confirms it is waiting when
  // Close runs.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(conn->Close());
  reader.join();
  EXPECT_TRUE(IsUseOfClosedNetworkConnection(result)) << result.error().Message();
  EXPECT_TRUE(IsUseOfClosedNetworkConnection(conn->Write(pattern(3, 3))));
  auto again = conn->Close();
  ASSERT_FALSE(again) << "a second close reports the closed connection";
  EXPECT_EQ(again.error().Message(), "close udp " + conn->LocalAddr() + "->" + conn->RemoteAddr() +
                                         ": use of closed network connection");
  // Dropping the connection stops TearDown from closing it a third time.
  conn.reset();
}

TEST_F(UdpConn, RefusedDatagramIsReportedByTheNextRead) {
  if (runsUnderWine()) GTEST_SKIP() << "wine does not report ICMP errors on UDP sockets";
  // With the peer's socket closed its port is unreachable, so the datagram written next draws the
  // ICMP answer that fails the following read.
  peer.Close();
  ASSERT_TRUE(conn->Write(pattern(20, 1)));
  // Bounds the read in case no ICMP answer arrives.
  ASSERT_TRUE(conn->SetReadDeadline(std::chrono::steady_clock::now() + 3s));
  auto r = read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "read udp " + conn->LocalAddr() + "->" + conn->RemoteAddr() + ": connection refused");

  // A batch read reports it the same way: the tunnel reconnects on this text.
  ASSERT_TRUE(conn->Write(pattern(20, 2)));
  Bytes a(64), b(64);
  std::vector<std::span<uint8_t>> bufs{a, b};
  auto m = conn->ReadMany(bufs, nullptr);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(),
            "read udp " + conn->LocalAddr() + "->" + conn->RemoteAddr() + ": connection refused");
}

// Batches: a burst written at once arrives whole and in order without the
// room around each payload; a burst that has arrived is taken by as few reads
// as the buffers allow, in order, whatever the number of buffers.
TEST_F(UdpConn, BatchesKeepEveryDatagramAndTheirOrder) {
  // Each frame is kHead bytes of 0xee, a body of 1 + (i*37) % 1400 bytes, then kTail bytes of
  // 0xee. For i = 39 the body is 1 + 1443 % 1400 = 44 bytes. The peer must receive only the body.
  constexpr size_t kBurst = 40, kHead = 3, kTail = 2;
  std::vector<Bytes> frames;
  for (size_t i = 0; i < kBurst; ++i) {
    Bytes f(kHead, 0xee);
    const Bytes body = pattern(1 + (i * 37) % 1400, static_cast<uint8_t>(i));
    f.insert(f.end(), body.begin(), body.end());
    f.insert(f.end(), kTail, 0xee);
    frames.push_back(std::move(f));
  }
  std::vector<std::span<uint8_t>> views(frames.begin(), frames.end());
  auto w = conn->WriteManyInPlace(views, kHead, kTail);
  ASSERT_TRUE(w) << w.error().Message();
  for (size_t i = 0; i < kBurst; ++i) {
    auto got = peer.Recv();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->first, pattern(1 + (i * 37) % 1400, static_cast<uint8_t>(i))) << i;
  }

  // One buffer takes the burst one datagram per read, 16 buffers in batches of 16, 16 and 8, and
  // 64 buffers in a single read.
  for (size_t buffers : {size_t{1}, size_t{16}, size_t{64}}) {
    for (size_t i = 0; i < kBurst; ++i)
      peer.SendTo(pattern(100 + i, static_cast<uint8_t>(i)), client);
    // ReadMany does not wait for a full batch, so the burst must already be queued for the read
    // count below to be exact.
    std::this_thread::sleep_for(50ms);  // the whole burst has arrived
    std::vector<Bytes> store(buffers, Bytes(4096));
    size_t next = 0, reads = 0;
    while (next < kBurst) {
      // The spans are rebuilt before every read because ReadMany shrinks each filled span to its
      // datagram's length, as the comparison below relies on.
      std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
      auto n = conn->ReadMany(bufs, nullptr);
      ASSERT_TRUE(n) << n.error().Message();
      ASSERT_GE(*n, 1u);
      ASSERT_LE(*n, buffers);
      ++reads;
      for (size_t k = 0; k < *n; ++k, ++next) {
        ASSERT_LT(next, kBurst);
        EXPECT_EQ(Bytes(bufs[k].begin(), bufs[k].end()),
                  pattern(100 + next, static_cast<uint8_t>(next)))
            << buffers << " buffers, datagram " << next;
      }
    }
    // Ceiling of kBurst / buffers: 40 reads for 1 buffer, 3 for 16, 1 for 64.
    EXPECT_EQ(reads, (kBurst + buffers - 1) / buffers) << buffers << " buffers";
  }

  // A datagram longer than its buffer is cut to it; the next one is whole.
  const Bytes big = pattern(100, 3);
  peer.SendTo(big, client);
  peer.SendTo(pattern(5, 4), client);
  std::this_thread::sleep_for(50ms);
  // The 10-byte buffer cuts the 100-byte datagram; the 64-byte buffer must still receive the next
  // datagram whole.
  Bytes small(10), other(64);
  std::vector<std::span<uint8_t>> bufs{small, other};
  auto n = conn->ReadMany(bufs, nullptr);
  ASSERT_TRUE(n) << n.error().Message();
  ASSERT_EQ(*n, 2u);
  ASSERT_LE(bufs[0].size(), 10u);
  EXPECT_TRUE(std::equal(bufs[0].begin(), bufs[0].end(), big.begin()));
  EXPECT_EQ(Bytes(bufs[1].begin(), bufs[1].end()), pattern(5, 4));
}

TEST_F(UdpConn, BatchReadsEndLikeReads) {
  // Close wakes a batch read that waits, and later batches fail alike.
  std::atomic<bool> done{false};
  // Starts as a success, so ASSERT_FALSE below fails the test if the reader's result was never
  // stored.
  zulErr::Result<size_t> result = size_t{0};
  Bytes a(64), b(64);
  std::vector<std::span<uint8_t>> bufs{a, b};
  std::thread reader([&] {
    result = conn->ReadMany(bufs, nullptr);
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(conn->Close());
  reader.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(IsUseOfClosedNetworkConnection(result)) << result.error().Message();
  Bytes f(10);
  std::vector<std::span<uint8_t>> frames{f};
  // Zero head and tail room, so the whole 10-byte frame would be the payload; the write fails only
  // because the connection is closed.
  auto w = conn->WriteManyInPlace(frames, 0, 0);
  ASSERT_FALSE(w);
  EXPECT_TRUE(zulNet::IsUseOfClosedNetworkConnection(w));
}

TEST(UdpDial, LocalAddrBindsBeforeConnecting) {
  // Two connections that name each other's local port: a connected pair.
  auto freePort = [] {
    // The socket is closed when the lambda returns, leaving a port that was just free for
    // LocalAddr to bind.
    asio::io_context io;
    udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return s.local_endpoint().port();
  };
  const uint16_t pa = freePort(), pb = freePort();
  const std::string a = "127.0.0.1:" + std::to_string(pa), b = "127.0.0.1:" + std::to_string(pb);
  UdpDialOptions oa, ob;
  oa.LocalAddr = a;
  ob.LocalAddr = b;
  // Each connection is bound to its own port and connected to the other's, so datagrams between
  // them pass both sockets' address filters.
  auto ca = DialUdp("udp", b, oa);
  auto cb = DialUdp("udp", a, ob);
  ASSERT_TRUE(ca && cb) << (ca ? cb.error() : ca.error()).Message();
  EXPECT_EQ((*ca)->LocalAddr(), a);
  EXPECT_EQ((*cb)->RemoteAddr(), a);
  // Bounds the read so a lost datagram fails the test instead of hanging it.
  ASSERT_TRUE((*cb)->SetReadDeadline(std::chrono::steady_clock::now() + 3s));
  ASSERT_TRUE((*ca)->Write(pattern(30, 6)));
  Bytes buf(64);
  auto n = (*cb)->Read(buf);
  ASSERT_TRUE(n) << n.error().Message();
  buf.resize(*n);
  EXPECT_EQ(buf, pattern(30, 6));
}

TEST(UdpDial, Ipv6AddressesInBrackets) {
  std::optional<Peer> peer;
  try {
    // Binding ::1 throws where the host has no IPv6 loopback, and the test is skipped there.
    peer.emplace(asio::ip::address_v6::loopback());
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  // An IPv6 host is written in brackets before the port, the same form Peer::Addr builds with
  // JoinHostPort.
  const std::string addr = "[::1]:" + std::to_string(peer->Port());
  ASSERT_EQ(peer->Addr(), addr);
  // "udp" must pick IPv6 from the address itself, and "udp6" must accept it.
  for (const char* network : {"udp", "udp6"}) {
    auto c = DialUdp(network, addr);
    ASSERT_TRUE(c) << network << ": " << c.error().Message();
    EXPECT_EQ((*c)->RemoteAddr(), addr);
    EXPECT_TRUE((*c)->LocalAddr().starts_with("[::1]:")) << (*c)->LocalAddr();
    ASSERT_TRUE((*c)->Write(pattern(8, 8)));
    auto got = peer->Recv();
    ASSERT_TRUE(got) << network;
    EXPECT_EQ(got->first, pattern(8, 8));
  }
}

}  // namespace
}  // namespace zulNet
