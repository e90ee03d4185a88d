// The HTTP side of a call: one POST on a fresh connection, run on an io_context
// of its own so that the whole exchange (name resolution, connect, send, answer)
// is bounded by one deadline.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <optional>

#include "zul/zulNet/zulNet.h"
#include "zul/zulRpc/zulRpc.h"

namespace zulRpc {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Largest answer body read; a larger one is refused rather than held in memory.
constexpr uint64_t kMaxAnswerBytes = 16u << 20;

// Host is the name given to the resolver. HostHeader keeps the authority as written, port and
// brackets included, and serves both as the Host header and in error texts. Target is path plus
// query and starts with '/' once parseUrl returns.
struct ParsedUrl {
  std::string Host;  // without brackets
  std::string Port;
  std::string HostHeader;
  std::string Target;
};

zulErr::Result<ParsedUrl> parseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) {
    auto colon = url.find("://");
    std::string scheme = colon == std::string_view::npos ? "" : std::string(url.substr(0, colon));
    return zulErr::Fail("unsupported protocol scheme \"" + scheme + "\"");
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  ParsedUrl p;
  p.Target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The fragment is cut off and never sent.
  if (auto hash = p.Target.find('#'); hash != std::string::npos) p.Target.resize(hash);
  if (p.Target.empty() || p.Target[0] != '/') p.Target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) {
    return zulErr::Fail("user information in the URL is not supported");
  }
  if (authority.empty()) return zulErr::Fail("http: no Host in request URL");
  p.HostHeader = std::string(authority);
  // Port 80 applies when the authority has none.
  auto hp = zulNet::SplitHostOptionalPort(authority, 80);
  if (!hp) return zulErr::Fail(hp.error());
  if (hp->Host.empty()) return zulErr::Fail("http: no Host in request URL");
  p.Host = std::move(hp->Host);
  p.Port = std::to_string(hp->Port);
  return p;
}

// Maps Asio and Beast codes to short wording. The specific Beast codes must be tested before the
// category match, because they belong to the "beast.http" category too and would otherwise read as
// "malformed".
std::string errorText(const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return std::string(zulNet::kEOF);
  if (ec == http::error::partial_message) return "unexpected EOF";
  if (ec == http::error::body_limit) return "answer body too large";
  if (std::string_view(ec.category().name()) == "beast.http") {
    return "malformed HTTP response: " + ec.message();
  }
  return zulNet::SocketErrorText(ec);
}

// One exchange; every step's completion continues the next. All state lives
// here and is owned by the caller's stack frame for the whole run.
struct Exchange {
  asio::io_context io;
  tcp::resolver resolver{io};
  tcp::socket socket{io};
  http::request<http::string_body> request;
  boost::beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  std::string hostPort;
  std::optional<zulErr::Result<std::string>> outcome;

  // Once outcome is set, no further step is queued, so the context runs out of work and run_for
  // returns before the deadline.
  void fail(std::string_view op, const boost::system::error_code& ec) {
    outcome = zulErr::Fail(std::string(op) + errorText(ec));
  }

  // The chain runs resolve, then connect, then write, then read. Every handler captures this,
  // which holds only because HttpPost keeps the Exchange alive until run_for has returned.
  void start(const ParsedUrl& u) {
    resolver.async_resolve(u.Host, u.Port,
                           [this](boost::system::error_code ec, tcp::resolver::results_type r) {
                             if (ec) return fail("dial tcp " + hostPort + ": lookup: ", ec);
                             connect(r);
                           });
  }

  void connect(const tcp::resolver::results_type& r) {
    // async_connect tries the resolved endpoints in turn and stops at the first that connects.
    asio::async_connect(socket, r, [this](boost::system::error_code ec, const tcp::endpoint&) {
      if (ec) return fail("dial tcp " + hostPort + ": connect: ", ec);
      http::async_write(socket, request, [this](boost::system::error_code ec2, size_t) {
        if (ec2) return fail("write tcp " + hostPort + ": ", ec2);
        read();
      });
    });
  }

  void read() {
    // body_limit must be set before reading. A larger body ends the read with body_limit, reported
    // as "answer body too large".
    parser.emplace();
    parser->body_limit(kMaxAnswerBytes);
    http::async_read(socket, buffer, *parser, [this](boost::system::error_code ec, size_t) {
      // The empty op leaves the message as errorText alone, for example "unexpected EOF".
      if (ec) return fail("", ec);
      boost::system::error_code ignored;
      // The status code is never looked at; whatever body arrived is the outcome. Close errors are
      // ignored because the answer is already complete.
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      outcome = std::move(parser->get().body());
    });
  }
};

}  // namespace

// Returns the answer body, or an error whose text starts with "Post \"<url>\": ".
zulErr::Result<std::string> HttpPost(const std::string& url, std::string_view contentType,
                                     std::span<const uint8_t> body,
                                     std::chrono::milliseconds timeLimit) {
  auto quoted = [&](const std::string& message) {
    return zulErr::Fail("Post \"" + url + "\": " + message);
  };
  auto u = parseUrl(url);
  if (!u) return quoted(u.error().Message());

  Exchange x;
  x.hostPort = u->HostHeader;
  x.request.method(http::verb::post);
  x.request.target(u->Target);
  x.request.version(11);
  x.request.set(http::field::host, u->HostHeader);
  x.request.set(http::field::content_type, contentType);
  x.request.body().assign(reinterpret_cast<const char*>(body.data()), body.size());
  // prepare_payload sets Content-Length from the body size.
  x.request.prepare_payload();  // Content-Length, known in advance

  x.start(*u);
  // Returns when the chain finishes or timeLimit elapses; in the second case outcome stays empty.
  x.io.run_for(timeLimit);
  if (!x.outcome) {
    // The deadline passed with the exchange unfinished; dropping the context
    // closes the socket and discards the pending steps.
    return quoted(std::string(zulNet::kIoTimeout) + " (no complete answer within " +
                  std::to_string(timeLimit.count()) + " ms)");
  }
  // The outer optional tells whether the exchange finished, the inner Result whether it succeeded.
  if (!*x.outcome) return quoted(x.outcome->error().Message());
  return std::move(**x.outcome);
}

}  // namespace zulRpc
