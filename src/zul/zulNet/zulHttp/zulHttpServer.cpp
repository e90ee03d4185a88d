/*
 * Serves HTTP/1.1 with Beast: an acceptor on its own thread hands each socket to a task that reads
 * requests in a loop, builds a Context per request, runs the handler and writes the buffered
 * answer, closing when keep-alive ends. ServeBytes runs the same parse-and-serve path over a byte
 * string instead of a socket. ServeMux picks a handler by path pattern. Server::Impl holds state
 * under one mutex: the closing flag and live native sockets, so Close can shut connections down,
 * stop accepting on the io thread and then wait for every connection task.
 */
#include "zul/zulNet/zulHttp/zulHttpServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "zul/zulLog/zulLog.h"
#include "zul/zulNet/socket.h"
#include "zul/zulNet/zulNet.h"
#include "zul/zulTask/zulTask.h"

namespace zulHttp {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using BeastRequest = http::request<http::string_body>;
using BeastResponse = http::response<http::string_body>;
using Parser = http::request_parser<http::string_body>;

// Collects what Context::WriteToResponseWriter writes.
class BufferWriter : public ResponseWriter {
 public:
  Header& HeaderMap() override { return header; }
  void WriteHeader(int c) override { code = c; }
  void Write(std::string_view bytes) override { body.append(bytes); }

  Header header;
  int code = 200;
  std::string body;
};

// Rejects empty names, control bytes, space, bytes from DEL up, and colons, so a name cannot break
// the header line.
bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// A header value can never end the header line: line breaks become spaces.
std::string sanitizeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

BeastResponse plainAnswer(int code, std::string_view text) {
  // Answers to refused or unparsable requests always close the connection; prepare_payload sets
  // Content-Length from the text.
  BeastResponse res{static_cast<http::status>(code), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  res.keep_alive(false);
  return res;
}

// The answer to a request the parser refused, or none when the peer just went
// away (nothing can be written back then).
bool refusalFor(const beast::error_code& ec, BeastResponse& out) {
  if (ec == http::error::body_limit) {
    out = plainAnswer(413, "413 Request Entity Too Large");
  } else if (ec == http::error::header_limit) {
    out = plainAnswer(431, "431 Request Header Fields Too Large");
  } else if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return false;  // the peer went away
  } else if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
    out = plainAnswer(400, "400 Bad Request");
  } else {
    return false;  // a socket error
  }
  return true;
}

// Runs the handler for one parsed request and builds the answer.
BeastResponse serveOne(BeastRequest& req, const HandlerFunc& handler, std::string_view remoteAddr) {
  auto url = ParseRequestTarget(req.target());
  // A target that fails to parse is answered without running the handler.
  if (!url) return plainAnswer(400, "400 Bad Request");
  Context c;
  c.request.method = std::string(req.method_string());
  c.request.urlObj = std::move(*url);
  for (const auto& field : req) {
    HeaderAdd(c.request.header, field.name_string(), std::string(field.value()));
  }
  Url& u = c.request.urlObj;
  // X-Forwarded-Proto "https" wins; otherwise an origin-form target gets "http".
  if (HeaderGet(c.request.header, "X-Forwarded-Proto") == "https") {
    u.Scheme = "https";
  } else if (u.Scheme.empty()) {
    u.Scheme = "http";
  }
  // An origin-form target has no host, so the Host header supplies it.
  if (u.Host.empty()) u.Host = std::string(req[http::field::host]);
  c.request.body = std::move(req.body());
  c.request.remoteAddr = std::string(remoteAddr);

  BufferWriter w;
  auto st = zulErr::PanicToErrorAndLog([&] {
    handler(c);
    c.WriteToResponseWriter(w);
  });
  if (!st) {
    // Only a handler without its own boundary gets here.
    w = BufferWriter{};
    Context failed;
    failed.Error(st.error());
    failed.WriteToResponseWriter(w);
  }

  // Codes outside 100..999 become 500 before being given to Beast.
  int code = w.code >= 100 && w.code <= 999 ? w.code : 500;
  BeastResponse res{static_cast<http::status>(code), req.version() == 10 ? 10u : 11u};
  for (const auto& [name, values] : w.header) {
    if (!validHeaderName(name)) continue;
    for (const auto& v : values) res.insert(name, sanitizeHeaderValue(v));
  }
  // HEAD answers keep their headers, Content-Length included, but send no body.
  if (req.method() != http::verb::head) res.body() = std::move(w.body);
  res.keep_alive(req.keep_alive());
  return res;
}

void prepareParser(Parser& p) {
  p.header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
  p.body_limit(kMaxRequestBody);
}

void runConnection(tcp::socket& sock, const HandlerFunc& handler, const std::string& remoteAddr) {
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    prepareParser(parser);
    beast::error_code ec;
    http::read_header(sock, buffer, parser, ec);
    // The client is told to go on before the body is read, so a client that waits for 100 Continue
    // is not stuck.
    if (!ec && !parser.is_done() &&
        beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      BeastResponse cont{http::status::continue_, 11};
      http::write(sock, cont, ec);
    }
    if (!ec && !parser.is_done()) http::read(sock, buffer, parser, ec);
    if (ec) {
      BeastResponse refusal;
      // A refused request gets its error answer when one applies, and the connection ends either
      // way.
      if (refusalFor(ec, refusal)) http::write(sock, refusal, ec);
      return;
    }
    // A fresh parser each turn, on the same buffer, lets pipelined requests be read one after
    // another.
    BeastResponse res = serveOne(parser.get(), handler, remoteAddr);
    bool keepAlive = res.keep_alive();
    http::write(sock, res, ec);
    if (ec || !keepAlive) return;
  }
}

std::string endpointText(const tcp::endpoint& ep) {
  return zulNet::JoinHostPort(ep.address().to_string(), ep.port());
}

}  // namespace

// ---- ServeMux ----

void ServeMux::Handle(std::string pattern, HandlerFunc handler) {
  // Registering a pattern again replaces its handler instead of adding a second route.
  for (auto& r : routes_) {
    if (r.first == pattern) {
      r.second = std::move(handler);
      return;
    }
  }
  routes_.emplace_back(std::move(pattern), std::move(handler));
}

const HandlerFunc* ServeMux::Match(std::string_view path) const {
  const std::pair<std::string, HandlerFunc>* best = nullptr;
  for (const auto& r : routes_) {
    const std::string& p = r.first;
    // A pattern ending in "/" matches every path under it, others only exactly; the longest
    // matching pattern wins, so with "/" and "/api/" the path "/api/x" goes to "/api/".
    bool hit = p.ends_with('/') ? path.starts_with(p) : path == p;
    if (hit && (!best || p.size() > best->first.size())) best = &r;
  }
  return best ? &best->second : nullptr;
}

void ServeMux::Serve(Context& c) const {
  if (const HandlerFunc* h = Match(c.request.urlObj.Path)) {
    (*h)(c);
    return;
  }
  c.NotFound("404 page not found");
}

// ---- ServeBytes ----

std::string ServeBytes(std::string_view bytes, const HandlerFunc& handler,
                       std::string_view remoteAddr) {
  std::string out;
  std::size_t used = 0;
  while (used < bytes.size()) {
    Parser parser;
    prepareParser(parser);
    // eager makes one put call parse the body as well as the header, not stop after the header.
    parser.eager(true);
    beast::error_code ec;
    while (!parser.is_done()) {
      std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      // A real parse error ends this request; need_more just means more bytes are wanted.
      if (ec && ec != http::error::need_more) break;
      ec = {};
      if (n == 0 || used == bytes.size()) {
        // The parser can take no more of what there is (or there is no more):
        // the stream ends here, and an unfinished request goes unanswered.
        if (parser.is_done()) break;
        // Telling the parser the stream has ended completes a message whose end is the end of
        // input; if it is still unfinished, nothing more is written.
        parser.put_eof(ec);
        if (ec || !parser.is_done()) return out;
      }
    }
    BeastResponse res;
    if (ec) {
      if (refusalFor(ec, res)) {
        std::ostringstream os;
        os << res;
        out += os.str();
      }
      return out;
    }
    res = serveOne(parser.get(), handler, remoteAddr);
    std::ostringstream os;
    os << res;
    out += os.str();
    if (!res.keep_alive()) return out;
  }
  return out;
}

// ---- Server ----

struct Server::Impl {
  HandlerFunc handler;
  ServerOptions options;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread acceptThread;
  std::once_flag closeOnce;

  // Guards closing, nextId and liveSockets, which the accept thread, connection tasks and Close
  // all touch.
  std::mutex mu;
  bool closing = false;
  std::uint64_t nextId = 0;
  std::map<std::uint64_t, intptr_t> liveSockets;  // open connections
  // One task per connection; Close waits for all of them, so they may use the
  // state freely.
  zulTask::TaskGroup connections;

  void acceptNext();
  void startConnection(tcp::socket socket);
};

void Server::Impl::acceptNext() {
  acceptor.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
    // After Close shuts the acceptor the callback ends without re-arming, which lets ioc.run
    // return.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning.
      zulLog::Log("zulHttp", "[Server.accept] " + ec.message());
      // This sleep runs on the io thread, delaying the next accept by 20 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      zulNet::SetTcpKeepAlivePeriod(static_cast<intptr_t>(socket.native_handle()),
                                    options.tcpKeepAliveSeconds);
      startConnection(std::move(socket));
    }
    acceptNext();
  });
}

void Server::Impl::startConnection(tcp::socket socket) {
  std::uint64_t id;
  {
    std::lock_guard lock(mu);
    // Checked under the lock Close takes, so no connection is registered after Close has shut down
    // the ones it saw.
    if (closing) return;
    id = nextId++;
    liveSockets.emplace(id, static_cast<intptr_t>(socket.native_handle()));
  }
  // The socket is held by a shared_ptr so the copied lambda and the failure branch below share one
  // socket.
  auto owned = std::make_shared<tcp::socket>(std::move(socket));
  bool started = connections.Go([this, id, owned] {
    tcp::socket& sock = *owned;
    beast::error_code ec;
    auto remote = sock.remote_endpoint(ec);
    std::string remoteAddr = ec ? std::string() : endpointText(remote);
    auto st = zulErr::PanicToErrorAndLog([&] { runConnection(sock, handler, remoteAddr); });
    (void)st;
    {
      // Off the list before the descriptor is released, so Close never shuts
      // down a number the system has handed out again.
      std::lock_guard lock(mu);
      liveSockets.erase(id);
    }
    sock.shutdown(tcp::socket::shutdown_send, ec);
    sock.close(ec);
  });
  // When the task group takes no more tasks, the registration is undone and the socket closed
  // here.
  if (!started) {
    std::lock_guard lock(mu);
    liveSockets.erase(id);
    beast::error_code ec;
    owned->close(ec);
  }
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Close();
}

zulErr::Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr, HandlerFunc handler,
                                                       ServerOptions options) {
  std::string address(addr.empty() ? ":80" : addr);
  auto hp = zulNet::SplitHostPort(address);
  if (!hp) return zulErr::Fail("listen tcp " + address + ": " + hp.error().Message());
  auto [host, port] = std::move(*hp);
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  beast::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return zulErr::Fail("listen tcp " + address + ": no such host");

  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  impl->options = std::move(options);
  tcp::endpoint ep(ip, port);
  // step names the call that failed, so the error reads like "listen tcp :80: bind: ...".
  std::string step = "socket";
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) {
    zulNet::PrepareListenSocket(static_cast<intptr_t>(impl->acceptor.native_handle()));
    step = "bind";
    impl->acceptor.bind(ep, ec);
  }
  if (!ec) {
    step = "listen";
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return zulErr::Fail("listen tcp " + address + ": " + step + ": " + ec.message());
  // onBound gets the port actually bound, which matters when the address asked for port 0.
  if (impl->options.onBound) impl->options.onBound(impl->acceptor.local_endpoint(ec).port());
  impl->acceptNext();
  // The thread captures a raw pointer; the Server owns impl and joins this thread in Close.
  impl->acceptThread = std::thread([im = impl.get()] { im->ioc.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::Port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

std::string Server::Addr() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

void Server::Close() {
  Impl* im = impl_.get();
  std::call_once(im->closeOnce, [im] {
    {
      std::lock_guard lock(im->mu);
      im->closing = true;
      // Shutting the live sockets down wakes connection tasks blocked in reads so they end.
      for (const auto& [id, native] : im->liveSockets) zulNet::ShutdownSocket(native);
    }
    // The acceptor is closed on the io thread, where its pending accept then completes as aborted.
    asio::post(im->ioc, [im] {
      beast::error_code ignored;
      im->acceptor.close(ignored);
    });
    if (im->acceptThread.joinable()) im->acceptThread.join();
    // Connections are waited for only after the accept thread ends, so no new task can start
    // meanwhile.
    im->connections.Wait();
  });
}

}  // namespace zulHttp
