#include "devserver/devHttp/devHttp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <thread>

namespace devHttp {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

Options quickOptions() {
  return Options{1024, std::chrono::seconds(1), 4};
}

std::unique_ptr<Server> startEcho(std::atomic<int>* calls = nullptr) {
  auto server =
      Server::Start({Listener{"127.0.0.1", 0,
                              [calls](const Request& r) {
                                if (calls) ++*calls;
                                if (r.Path() == "/throw") throw std::runtime_error("x");
                                return Response{201, "text/x-echo",
                                                r.Method + "|" + r.Path() + "|" + r.Query() + "|" +
                                                    r.ContentType + "|" + r.Body + "|" +
                                                    (r.RemoteIsLoopback ? "lo" : "remote")};
                              }}},
                    quickOptions());
  EXPECT_TRUE(server) << server.error().Message();
  return std::move(*server);
}

struct Client {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  boost::beast::flat_buffer buffer;

  explicit Client(uint16_t port) { socket.connect({asio::ip::make_address("127.0.0.1"), port}); }

  http::response<http::string_body> Send(http::verb verb, std::string target, std::string body,
                                         bool keepAlive = true) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "image/jpeg");
    req.body() = std::move(body);
    req.keep_alive(keepAlive);
    req.prepare_payload();
    http::write(socket, req);
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return res;
  }
};

TEST(devHttp, AnswersRequestsOnOneKeptAliveConnection) {
  std::atomic<int> calls = 0;
  auto server = startEcho(&calls);
  ASSERT_NE(server->Port(0), 0);
  Client c(server->Port(0));
  auto a = c.Send(http::verb::post, "/ClientApi?x=1&y=2", "hello");
  EXPECT_EQ(a.result_int(), 201u);
  EXPECT_EQ(a[http::field::content_type], "text/x-echo");
  EXPECT_EQ(a.body(), "POST|/ClientApi|x=1&y=2|image/jpeg|hello|lo");
  auto b = c.Send(http::verb::get, "/", "");
  EXPECT_EQ(b.body(), "GET|/||image/jpeg||lo");
  EXPECT_EQ(calls, 2);
}

TEST(devHttp, RefusesBodiesOverTheLimitWithoutCallingTheHandler) {
  std::atomic<int> calls = 0;
  auto server = startEcho(&calls);
  Client ok(server->Port(0));
  EXPECT_EQ(ok.Send(http::verb::post, "/", std::string(1024, 'a')).result_int(), 201u);
  Client big(server->Port(0));
  // Only the header is sent: the limit is judged from the announced length.
  std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n";
  asio::write(big.socket, asio::buffer(head));
  http::response<http::string_body> res;
  http::read(big.socket, big.buffer, res);
  EXPECT_EQ(res.result_int(), 413u);
  EXPECT_EQ(calls, 1);
}

TEST(devHttp, HandlerFailureIsA500AndTheServerLivesOn) {
  auto server = startEcho();
  Client c(server->Port(0));
  auto res = c.Send(http::verb::get, "/throw", "");
  EXPECT_EQ(res.result_int(), 500u);
  EXPECT_EQ(c.Send(http::verb::get, "/after", "").result_int(), 201u);
}

TEST(devHttp, IdleConnectionsAreClosed) {
  auto server = startEcho();
  Client c(server->Port(0));
  auto start = std::chrono::steady_clock::now();
  char byte;
  boost::system::error_code ec;
  asio::read(c.socket, asio::buffer(&byte, 1), ec);  // waits until the server closes
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(devHttp, ASenderThatTricklesItsRequestIsCut) {
  std::atomic<int> calls = 0;
  auto server = startEcho(&calls);
  Client c(server->Port(0));
  auto start = std::chrono::steady_clock::now();
  // One byte every 100 ms never lets the connection go idle, but the request
  // as a whole takes longer than the one second it may.
  std::string head = "POST /slow HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(100, 'a');
  boost::system::error_code ec;
  for (char ch : head) {
    asio::write(c.socket, asio::buffer(&ch, 1), ec);
    if (ec || std::chrono::steady_clock::now() - start > std::chrono::seconds(8)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  char byte;
  if (!ec) asio::read(c.socket, asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec) << "the connection stayed open";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(calls, 0);
}

TEST(devHttp, ListenersBindAllOrNothingAndStopTwice) {
  auto first = startEcho();
  auto clash = Server::Start(
      {Listener{"127.0.0.1", 0, nullptr}, Listener{"127.0.0.1", first->Port(0), nullptr}},
      quickOptions());
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Contains("listen 127.0.0.1:")) << clash.error().Message();
  auto bad = Server::Start({Listener{"not an address", 0, nullptr}}, quickOptions());
  ASSERT_FALSE(bad);
  uint16_t port = first->Port(0);
  first->Stop();
  first->Stop();
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);  // nobody listens any more
}

}  // namespace
}  // namespace devHttp
