/*
 * Tests DialTcp against a loopback Asio listener. The cases cover bytes both ways ending in EOF,
 * the exact error texts of bad dials, and Close ending a read blocked in another thread.
 */
#include "zul/zulNet/tcpDial.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "zul/zulNet/zulNet.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback listener on a free port.
struct Listener {
  asio::io_context io;
  // Port 0 lets the system pick a free port.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::string Address() const {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
};

// Reads until n bytes have arrived. On an error it returns what it has so far plus the error text
// in angle brackets, so a failed compare shows what went wrong.
std::string readExactly(zulNet::Conn& c, size_t n) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  while (out.size() < n) {
    auto r = c.Read(buf);
    if (!r) return out + "<" + r.error().Message() + ">";
    out.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
  }
  return out;
}

TEST(TcpDial, BytesBothWaysThenEndOfStream) {
  Listener l;
  // -1 means BeforeConnect was never called, -2 means it saw an IPv6 socket, and any other value
  // is the handle it received.
  intptr_t seen = -1;
  zulNet::TcpDialOptions opts;
  opts.BeforeConnect = [&](intptr_t s, bool v6) -> zulErr::Status {
    seen = v6 ? -2 : s;
    return {};
  };
  // Dialing through NewTcpDialer also covers the options being carried into the Dialer.
  auto conn = zulNet::NewTcpDialer(opts)("tcp", l.Address());
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_GE(seen, 0) << "BeforeConnect saw the IPv4 socket";
  tcp::socket peer(l.io);
  // The connection already finished in the listen backlog, so accepting after the dial works.
  l.acceptor.accept(peer);
  EXPECT_EQ((*conn)->RemoteAddr(), l.Address());
  // The dialer's local address must match the port the peer sees the client on.
  EXPECT_EQ((*conn)->LocalAddr(), "127.0.0.1:" + std::to_string(peer.remote_endpoint().port()));

  std::string big(200000, 'x');
  // The repeating a to z pattern makes any lost, repeated or reordered chunk fail the compare.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto w = (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, big.size());
  std::string got(big.size(), 0);
  asio::read(peer, asio::buffer(got));
  EXPECT_EQ(got, big);

  asio::write(peer, asio::buffer(std::string("reply")));
  EXPECT_EQ(readExactly(**conn, 5), "reply");
  // Ending the peer's sending makes the next Read return EOF once "reply" has been read.
  peer.shutdown(tcp::socket::shutdown_send);
  std::vector<uint8_t> buf(16);
  auto r = (*conn)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), zulNet::kEOF);
}

TEST(TcpDial, DialErrors) {
  // A port that was just free: nothing listens there.
  std::string refusedAddr;
  {
    Listener l;
    // The listener is destroyed when the block ends, which frees the port so a connect there is
    // refused.
    refusedAddr = l.Address();
  }
  // Each case gives the full expected text. The cases are a refused connect, an unknown network, a
  // missing port, a port above 65535, a port that isn't a number, and IPv6 without brackets.
  struct Case {
    std::string network, address, want;
  } cases[] = {
      {"tcp", refusedAddr, "dial tcp " + refusedAddr + ": connect: connection refused"},
      {"udp", "127.0.0.1:1", "dial udp 127.0.0.1:1: unknown network udp"},
      {"tcp", "127.0.0.1", "dial tcp 127.0.0.1: missing port in address"},
      {"tcp", "127.0.0.1:99999", "dial tcp 127.0.0.1:99999: invalid port"},
      {"tcp", "127.0.0.1:abc", "dial tcp 127.0.0.1:abc: invalid port"},
      {"tcp", "::1:80", "dial tcp ::1:80: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto r = zulNet::DialTcp(c.network, c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  zulNet::TcpDialOptions opts;
  opts.BeforeConnect = [](intptr_t, bool) -> zulErr::Status { return zulErr::Fail("marked no"); };
  auto r = zulNet::DialTcp("tcp", refusedAddr, opts);
  ASSERT_FALSE(r);
  // The error from BeforeConnect replaces the connect error, because the dial ends before any
  // connect.
  EXPECT_EQ(r.error().Message(), "dial tcp " + refusedAddr + ": marked no");
}

TEST(TcpDial, CloseWakesABlockedRead) {
  Listener l;
  auto conn = zulNet::DialTcp("tcp", l.Address());
  ASSERT_TRUE(conn) << conn.error().Message();
  tcp::socket peer(l.io);
  l.acceptor.accept(peer);
  auto reading = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(16);
    return (*conn)->Read(buf);
  });
  // The sleep gives the thread time to block in Read before the check.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(reading.wait_for(0s), std::future_status::timeout) << "the read waits for data";
  ASSERT_TRUE((*conn)->Close());
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(zulNet::IsUseOfClosedNetworkConnection(r.error())) << r.error().Message();
  uint8_t b = 1;
  // After Close, Write fails through closed_ without touching the socket.
  auto w = (*conn)->Write(std::span(&b, 1));
  ASSERT_FALSE(w);
  EXPECT_TRUE(zulNet::IsUseOfClosedNetworkConnection(w.error())) << w.error().Message();
  EXPECT_FALSE((*conn)->Close()) << "a second close reports the closed connection";
}

}  // namespace
