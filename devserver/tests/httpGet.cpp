#include "devserver/tests/httpGet.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace devserverTest {

namespace asio = boost::asio;
namespace http = boost::beast::http;

HttpAnswer HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body, const std::string& contentType) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  // 11 is Beast's version number for HTTP/1.1.
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!contentType.empty()) req.set(http::field::content_type, contentType);
  req.body() = body;
  // keep_alive(false) asks the server to close after answering. prepare_payload then sets
  // Content-Length from the body, e.g. 6 for "<html>".
  req.keep_alive(false);
  req.prepare_payload();
  http::write(socket, req, ec);
  if (ec) return {};
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res, ec);
  if (ec) return {};
  return HttpAnswer{static_cast<int>(res.result_int()), std::string(res[http::field::content_type]),
                    res.body()};
}

int RawRequestStatus(uint16_t port, const std::string& raw) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return 0;
  // The bytes go out unchanged, so malformed or oversized headers reach the server exactly as
  // written.
  asio::write(socket, asio::buffer(raw), ec);
  if (ec) return 0;
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res, ec);
  return ec ? 0 : static_cast<int>(res.result_int());
}

}  // namespace devserverTest
