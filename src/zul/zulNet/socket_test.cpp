/*
 * Tests SocketWaiter and the socket helpers on real loopback sockets made with Asio, passing their
 * native handles to the calls under test. The wake and shutdown cases run a blocked call in a
 * std::async thread and check that it ends after another thread acts.
 */
#include "zul/zulNet/socket.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <future>
#include <thread>

namespace zulNet {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

// Widens Asio's native handle to the intptr_t that the socket calls take.
intptr_t native(auto& sock) {
  return static_cast<intptr_t>(sock.native_handle());
}

TEST(SocketWaiter, ReadyTimeoutAndWake) {
  asio::io_context io;
  udp::socket a(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket b(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  SocketWaiter w;
  ASSERT_TRUE(w.Open());

  // Nothing to read: the wait lasts its limit.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(w.Wait(native(a), false, 100), WaitResult::Timeout);
  // Checking for 90 ms rather than 100 leaves room for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  EXPECT_EQ(w.Wait(native(a), true, 0), WaitResult::Ready) << "a fresh socket may write";

  b.send_to(asio::buffer("x", 1), a.local_endpoint());
  EXPECT_EQ(w.Wait(native(a), false, 5000), WaitResult::Ready);

  // A wait without limit ends when another thread wakes it, and every later
  // wait ends at once, even with a datagram waiting.
  char c;
  // Drains "x", so the next unlimited wait has nothing to read and can only end through Wake.
  a.receive(asio::buffer(&c, 1));
  auto waiting = std::async(std::launch::async, [&] { return w.Wait(native(a), false, -1); });
  // The 100 ms check shows the wait really blocks before Wake is called.
  ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  w.Wake();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), WaitResult::Woken);
  b.send_to(asio::buffer("y", 1), a.local_endpoint());
  // Woken beats the readable "y" because the wake handle stays signalled and its slot is checked
  // first.
  EXPECT_EQ(w.Wait(native(a), false, -1), WaitResult::Woken);
}

TEST(SocketWaiter, UnopenedWaiterFailsTheWaitAndIgnoresWake) {
  asio::io_context io;
  udp::socket a(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  SocketWaiter w;
  w.Wake();
  EXPECT_EQ(w.Wait(native(a), false, 10), WaitResult::Error);
}

TEST(ShutdownSocket, WakesAReadBlockedInAnotherThread) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io), server(io);
  client.connect(acc.local_endpoint());
  acc.accept(server);
  auto reading = std::async(std::launch::async, [&] {
    char b;
    boost::system::error_code ec;
    client.read_some(asio::buffer(&b, 1), ec);
    return ec;
  });
  ASSERT_EQ(reading.wait_for(100ms), std::future_status::timeout) << "the read waits for data";
  ShutdownSocket(native(client));
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  // A set error_code means the blocked read ended in failure rather than with data.
  EXPECT_TRUE(reading.get()) << "the woken read reports the end";
}

TEST(SetTcpKeepAlivePeriod, SwitchesKeepAliveOn) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acc.local_endpoint());
  // 180 seconds is used for both idle time and interval. The test checks only that SO_KEEPALIVE is
  // on.
  ASSERT_TRUE(SetTcpKeepAlivePeriod(native(client), 180));
  asio::socket_base::keep_alive on;
  client.get_option(on);
  EXPECT_TRUE(on.value());
}

}  // namespace
}  // namespace zulNet
