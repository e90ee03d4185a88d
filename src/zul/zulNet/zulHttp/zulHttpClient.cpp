/*
 * A test client that sends prebuilt HTTP/1.1 request texts over one TCP connection and reads one
 * Beast-parsed answer per request, keeping status, headers and raw body. GetRequest and
 * PostRequest build those texts, adding caller header lines verbatim; Gunzip turns a compressed
 * body back into text. Requests are answered in the order given on the same socket.
 */
#include "zul/zulNet/zulHttp/zulHttpClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "zul/zulCompress/zulCompress.h"
#include "zul/zulNet/zulNet.h"

namespace zulHttp {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string withHeaders(std::string head, const std::vector<std::string>& headers) {
  // Each extra header line gets its CRLF; callers add the blank line that ends the head.
  for (const auto& h : headers) head += h + "\r\n";
  return head;
}
}  // namespace

zulErr::Result<std::vector<ClientResponse>> Exchange(std::string_view hostPort,
                                                     const std::vector<std::string>& requests) {
  // The address must split into host and port; resolving then accepts names as well as literal
  // addresses.
  auto hp = zulNet::SplitHostPort(hostPort);
  if (!hp) return zulErr::Fail(hp.error());
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  auto endpoints = resolver.resolve(hp->Host, std::to_string(hp->Port), ec);
  if (ec) return zulErr::Fail("[Exchange] resolve: " + ec.message());
  tcp::socket sock(ioc);
  asio::connect(sock, endpoints, ec);
  if (ec) return zulErr::Fail("[Exchange] connect: " + ec.message());
  std::vector<ClientResponse> out;
  // One buffer serves all reads, so bytes past one answer stay there for the next.
  beast::flat_buffer buffer;
  for (const auto& req : requests) {
    asio::write(sock, asio::buffer(req), ec);
    if (ec) return zulErr::Fail("[Exchange] write: " + ec.message());
    http::response_parser<http::string_body> parser;
    // Each answer body may be at most 268435456 bytes (256 << 20).
    parser.body_limit(256u << 20);
    // A HEAD answer carries headers such as Content-Length but no body, so the parser must not
    // wait for one.
    if (req.starts_with("HEAD ")) parser.skip(true);
    http::read(sock, buffer, parser, ec);
    if (ec) return zulErr::Fail("[Exchange] read: " + ec.message());
    auto& res = parser.get();
    ClientResponse r;
    r.code = static_cast<int>(res.result_int());
    for (const auto& f : res) HeaderAdd(r.header, f.name_string(), std::string(f.value()));
    r.body = std::move(res.body());
    out.push_back(std::move(r));
  }
  return out;
}

std::string GetRequest(std::string_view target, std::string_view host,
                       const std::vector<std::string>& headers) {
  return withHeaders(
             "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n",
             headers) +
         "\r\n";
}

std::string PostRequest(std::string_view target, std::string_view host,
                        std::string_view contentType, std::string_view body,
                        const std::vector<std::string>& headers) {
  // Content-Length is computed from body, so the caller passes only the type.
  std::string head = "POST " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
                     "\r\nContent-Type: " + std::string(contentType) +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return withHeaders(head, headers) + "\r\n" + std::string(body);
}

zulErr::Result<std::string> Gunzip(std::string_view data) {
  // The bytes are viewed, not copied, as unsigned for the decompressor, and the result is copied
  // back into a string.
  auto plain = zulCompress::GzipUnCompress(
      std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  if (!plain) return zulErr::Fail(plain.error());
  return std::string(plain->begin(), plain->end());
}

}  // namespace zulHttp
