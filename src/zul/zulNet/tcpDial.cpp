/*
 * Dials outgoing TCP connections for the Conn interface. DialTcp checks the network name, parses
 * and resolves the host and port, and tcpConn::connect then tries each resolved address in turn.
 * Each connection owns its own io_context and a blocking socket, and Read and Write block in
 * Asio's synchronous calls. Close only shuts the socket down; a Read or Write woken by it sees
 * closed_ and reports use of a closed connection, while the descriptor lasts until the object is
 * destroyed.
 */
#include "zul/zulNet/tcpDial.h"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <string>

#include "zul/zulNet/socket.h"
#include "zul/zulNet/zulNet.h"

namespace zulNet {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string endpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), ep.port());
}

class tcpConn : public Conn {
 public:
  tcpConn() : sock_(io_) {}
  ~tcpConn() override {
    boost::system::error_code ec;
    sock_.close(ec);
  }

  // The error starts as host_not_found, so an empty endpoint list fails with that error.
  zulErr::Status connect(const tcp::resolver::results_type& endpoints,
                         const TcpDialOptions& options) {
    boost::system::error_code ec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
      const tcp::endpoint& ep = entry.endpoint();
      boost::system::error_code closeEc;
      // Closing first drops the socket of the last failed attempt, so each address gets a freshly
      // opened socket.
      sock_.close(closeEc);
      sock_.open(ep.protocol(), ec);
      if (ec) continue;
      if (options.BeforeConnect) {
        auto st = options.BeforeConnect(static_cast<intptr_t>(sock_.native_handle()),
                                        ep.address().is_v6());
        // An error from BeforeConnect ends the dial at once, and the remaining addresses are not
        // tried.
        if (!st) return st;
      }
      sock_.connect(ep, ec);
      if (!ec) break;
    }
    // ec holds the last address's error, so with several addresses the text names only the last
    // failure.
    if (ec) return zulErr::Fail("connect: " + SocketErrorText(ec));
    // Small writes (each local segment) go out at once.
    sock_.set_option(tcp::no_delay(true), ec);
    auto local = sock_.local_endpoint(ec);
    // If an address can't be read, the field stays empty and error texts show an empty side of the
    // arrow.
    local_ = ec ? std::string() : endpointText(local);
    auto remote = sock_.remote_endpoint(ec);
    remote_ = ec ? std::string() : endpointText(remote);
    return {};
  }

  zulErr::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_) return fail("read", kUseOfClosed);
    boost::system::error_code ec;
    size_t n = sock_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    // Checking again here means a read woken by Close reports use of a closed connection instead
    // of the end of stream or error that shutdown caused.
    if (closed_) return fail("read", kUseOfClosed);
    if (ec == asio::error::eof) return zulErr::Fail(std::string(kEOF));
    if (ec) return fail("read", SocketErrorText(ec));
    return n;
  }

  zulErr::Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (closed_) return fail("write", kUseOfClosed);
    boost::system::error_code ec;
    // asio::write loops until every byte is written or an error occurs.
    size_t n = asio::write(sock_, asio::buffer(buf.data(), buf.size()), ec);
    if (closed_) return fail("write", kUseOfClosed);
    if (ec) return fail("write", SocketErrorText(ec));
    return n;
  }

  // Shuts the socket down and wakes blocked calls; the descriptor itself is
  // released with the object, so no other thread can meet a reused number.
  zulErr::Status Close() override {
    std::lock_guard lock(closeMu_);
    // Only the first Close shuts the socket down; every later one fails as use of a closed
    // connection.
    if (closed_.exchange(true)) return fail("close", kUseOfClosed);
    ShutdownSocket(static_cast<intptr_t>(sock_.native_handle()));
    return {};
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  zulErr::Status SetDeadline(Deadline) override { return noDeadlines(); }
  zulErr::Status SetReadDeadline(Deadline) override { return noDeadlines(); }
  zulErr::Status SetWriteDeadline(Deadline) override { return noDeadlines(); }

 private:
  std::unexpected<zulErr::Error> fail(std::string_view op, std::string_view text) const {
    return zulErr::Fail(std::string(op) + " tcp " + local_ + "->" + remote_ + ": " +
                        std::string(text));
  }
  static zulErr::Status noDeadlines() {
    return zulErr::Fail("set deadline: not supported on tcp stream connections");
  }

  // Each connection has its own io_context, which serves only this socket.
  asio::io_context io_;
  tcp::socket sock_;
  std::atomic<bool> closed_{false};
  std::mutex closeMu_;
  std::string local_, remote_;
};

}  // namespace

zulErr::Result<ConnPtr> DialTcp(std::string_view network, std::string_view address,
                                const TcpDialOptions& options) {
  const std::string prefix = "dial " + std::string(network) + " " + std::string(address) + ": ";
  // The network is checked before parsing, so "udp" gets this text even when its address is bad.
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return zulErr::Fail(prefix + "unknown network " + std::string(network));
  auto hp = ParseHostPort(address);
  if (!hp) return zulErr::Fail(prefix + std::string(hp.error()));
  const std::string port = std::to_string(hp->Port);

  // The connection is made before resolving and is dropped with its socket if the dial fails.
  auto conn = std::make_shared<tcpConn>();
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  // The port is passed as a number string and numeric_service skips any service-name lookup.
  auto flags = tcp::resolver::numeric_service;
  tcp::resolver::results_type endpoints;
  // tcp4 and tcp6 limit resolution to one family, while "tcp" takes the resolver's results in
  // their order.
  if (network == "tcp4")
    endpoints = resolver.resolve(tcp::v4(), hp->Host, port, flags, ec);
  else if (network == "tcp6")
    endpoints = resolver.resolve(tcp::v6(), hp->Host, port, flags, ec);
  else
    endpoints = resolver.resolve(hp->Host, port, flags, ec);
  if (ec) return zulErr::Fail(prefix + "lookup " + hp->Host + ": " + SocketErrorText(ec));
  if (auto st = conn->connect(endpoints, options); !st)
    return zulErr::Fail(prefix + st.error().Message());
  return conn;
}

Dialer NewTcpDialer(TcpDialOptions options) {
  // The options are moved into the lambda once, and every dial through it uses them.
  return [options = std::move(options)](std::string_view network, std::string_view address) {
    return DialTcp(network, address, options);
  };
}

}  // namespace zulNet
