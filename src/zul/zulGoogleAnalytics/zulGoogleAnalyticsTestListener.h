// Test helper: a one-connection HTTP listener standing in for the analytics
// collector. Header only, for the tests of this package and its users.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace zulGoogleAnalytics::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What follows the status line of an answer.
enum class Body {
  kShort,             // five bytes, then the connection closes
  kHugeThenStall,     // a 1 GiB length, a few bytes, then nothing until the client leaves
  kChunkedThenStall,  // one chunk, then nothing until the client leaves
};

// A one-connection HTTP listener on a free loopback port: keeps the request
// head it got and answers with the given status line (an empty one: never
// answers, waits for the client to give up).
class Listener {
 public:
  explicit Listener(std::string statusLine, Body body = Body::kShort)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    worker_ = std::thread([this, body, statusLine = std::move(statusLine)] {
      try {
        tcp::socket s = acceptor_.accept();
        std::string head;
        asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n");
        head_.set_value(head.substr(0, head.find("\r\n\r\n") + 4));
        auto waitForClientToLeave = [&s] {
          char byte;
          boost::system::error_code ec;
          while (!ec) s.read_some(asio::buffer(&byte, 1), ec);
        };
        if (statusLine.empty()) return waitForClientToLeave();
        std::string answer = statusLine + "\r\n";
        switch (body) {
          case Body::kShort:
            answer += "Content-Length: 5\r\nConnection: close\r\n\r\nhello";
            break;
          case Body::kHugeThenStall:
            answer += "Content-Length: 1073741824\r\n\r\n" + std::string(1000, 'x');
            break;
          case Body::kChunkedThenStall:
            answer += "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
            break;
        }
        asio::write(s, asio::buffer(answer));
        if (body != Body::kShort) waitForClientToLeave();
      } catch (...) {
        head_.set_exception(std::current_exception());
      }
    });
  }
  ~Listener() {
    acceptor_.close();
    worker_.join();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Head() {
    auto f = head_.get_future();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<no request>";
    return f.get();
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::promise<std::string> head_;
  std::thread worker_;
};

}  // namespace zulGoogleAnalytics::testing
