/*
 * Opens a connected, non-blocking UDP socket to a resolved address and wraps it as a zulNet::Conn
 * with deadlines and a Close that can interrupt other threads. DialUdp checks the network name,
 * splits and resolves the address, and hands the first endpoint to udpConn::open. Read and Write
 * try the socket first and, on would-block, wait on the socket and the SocketWaiter's wake handle
 * together, then try again. Close raises closed_ under mu_, wakes any waiter, waits until inUse_
 * reaches zero, and only then closes the socket.
 */
#include "Velmar/kwVpn/kwVpnClient/udpConn.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "Velmar/kwVpn/kwVpnClient/udpConnWait.h"

namespace kwVpnClient {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using zulNet::Deadline;

std::string endpointText(const udp::endpoint& ep) {
  // Appended piece by piece: gcc 12 at -O3 warns falsely on "[" + s + "]".
  const auto a = ep.address();
  std::string text;
  if (a.is_v6()) text.push_back('[');
  text.append(a.to_string());
  if (a.is_v6()) text.push_back(']');
  text.push_back(':');
  text.append(std::to_string(ep.port()));
  return text;
}

// The usual wording of socket errors, which callers match by substring.
std::string errorText(const boost::system::error_code& ec) {
  namespace e = asio::error;
  if (ec == e::connection_refused) return std::string(zulNet::kConnectionRefused);
  // Windows reports an ICMP port-unreachable on a UDP socket as a reset.
  if (ec == e::connection_reset) return std::string(zulNet::kConnectionRefused);
  if (ec == e::network_unreachable) return std::string(zulNet::kNetworkUnreachable);
  if (ec == e::host_unreachable) return "no route to host";
  if (ec == e::bad_descriptor) return "bad file descriptor";
  if (ec == e::timed_out) return std::string(zulNet::kIoTimeout);
  // Other errors use the system message with its first letter lowered and trailing newlines,
  // carriage returns and periods removed, so "Operation not permitted." becomes "operation not
  // permitted".
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == '.')) m.pop_back();
  return m;
}

// A count of 0 stands for no deadline, as expired and waitReady read it; other counts are compared
// with steady_clock ticks.
int64_t toTicks(Deadline t) {
  return t.time_since_epoch().count();
}

class udpConn : public zulNet::Conn {
 public:
  udpConn() : sock_(io_) {}
  ~udpConn() override { (void)Close(); }

  // BeforeConnect gets the native handle after the socket exists but before connect, and its
  // failing status ends open unchanged. Connecting fixes the peer, so receive and send need no
  // address, and non-blocking mode sends Read and Write to waitReady instead of blocking.
  zulErr::Status open(const udp::endpoint& remote, const UdpDialOptions& options) {
    boost::system::error_code ec;
    sock_.open(remote.protocol(), ec);
    if (!ec && options.BeforeConnect) {
      auto st = options.BeforeConnect(static_cast<intptr_t>(sock_.native_handle()),
                                      remote.address().is_v6());
      if (!st) return st;
    }
    if (!ec) sock_.connect(remote, ec);
    if (!ec) sock_.non_blocking(true, ec);
    if (ec) return zulErr::Fail(errorText(ec));
    // opened_ is set only once the waiter has a handle, so Close wakes only an opened waiter.
    if (auto st = waiter_.Open(); !st) return st;
    opened_ = true;
    remote_ = endpointText(remote);
    auto local = sock_.local_endpoint(ec);
    // An unknown local endpoint leaves LocalAddr empty instead of failing open.
    local_ = ec ? std::string() : endpointText(local);
    return {};
  }

  zulErr::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!enter()) return fail("read", zulNet::kUseOfClosed);
    // Leave's destructor undoes enter on every return path, which lets a waiting Close go on.
    Leave leave{this};
    for (;;) {
      // The deadline is checked before each attempt, so a passed deadline fails even when data is
      // waiting.
      if (expired(readDeadline_)) return fail("read", zulNet::kIoTimeout);
      boost::system::error_code ec;
      size_t n = sock_.receive(asio::buffer(buf.data(), buf.size()), 0, ec);
      if (!ec) return n;
      // When the system reports message_size, the datagram was larger than buf; the call returns
      // buf.size() with the cut data instead of an error.
      if (ec == asio::error::message_size) return buf.size();  // truncated datagram
      if (ec != asio::error::would_block && ec != asio::error::try_again)
        return fail("read", errorText(ec));
      // Only would-block and try-again get here; a wake, a wait error or a passed deadline ends
      // the call, otherwise the loop tries the socket again.
      auto w = waitReady(false, readDeadline_);
      if (w) return fail("read", *w);
    }
  }

  zulErr::Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (!enter()) return fail("write", zulNet::kUseOfClosed);
    Leave leave{this};
    for (;;) {
      if (expired(writeDeadline_)) return fail("write", zulNet::kIoTimeout);
      boost::system::error_code ec;
      size_t n = sock_.send(asio::buffer(buf.data(), buf.size()), 0, ec);
      if (!ec) return n;
      // A full send buffer (no_buffer_space) is waited out like would-block instead of failing.
      if (ec != asio::error::would_block && ec != asio::error::try_again &&
          ec != asio::error::no_buffer_space)
        return fail("write", errorText(ec));
      auto w = waitReady(true, writeDeadline_);
      if (w) return fail("write", *w);
    }
  }

  zulErr::Status Close() override {
    std::unique_lock lock(mu_);
    // A second Close fails with the use-of-closed text; the destructor ignores that result.
    if (closed_) return zulErr::Fail(opError("close", zulNet::kUseOfClosed));
    closed_ = true;
    // Waking first makes any Read or Write blocked in waitReady return, so the wait for inUse_
    // below can end.
    if (opened_) waiter_.Wake();
    cv_.wait(lock, [&] { return inUse_ == 0; });
    boost::system::error_code ec;
    sock_.close(ec);
    return {};
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  // Setters only store ticks; a wait already started keeps the timeout it computed.
  zulErr::Status SetDeadline(Deadline t) override {
    readDeadline_ = toTicks(t);
    writeDeadline_ = toTicks(t);
    return {};
  }
  zulErr::Status SetReadDeadline(Deadline t) override {
    readDeadline_ = toTicks(t);
    return {};
  }
  zulErr::Status SetWriteDeadline(Deadline t) override {
    writeDeadline_ = toTicks(t);
    return {};
  }

 private:
  struct Leave {
    udpConn* c;
    ~Leave() { c->leave(); }
  };

  // Counts calls in progress under mu_; once Close has begun no new call is let in, and the last
  // leave after that notifies cv_.
  bool enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++inUse_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu_);
    if (--inUse_ == 0 && closed_) cv_.notify_all();
  }
  bool isClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  static bool expired(const std::atomic<int64_t>& d) {
    int64_t t = d.load();
    return t != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= t;
  }

  // Waits for the socket; an error text when the call must end.
  std::optional<std::string> waitReady(bool forWrite, const std::atomic<int64_t>& deadline) {
    // -1 waits without limit when no deadline is set; a deadline already passed returns the
    // time-out text without waiting.
    int timeoutMs = -1;
    if (int64_t t = deadline.load(); t != 0) {
      auto left = Deadline(Deadline::duration(t)) - std::chrono::steady_clock::now();
      if (left <= Deadline::duration::zero()) return std::string(zulNet::kIoTimeout);
      // Round up so that the deadline has passed when the wait ends.
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    switch (waiter_.Wait(static_cast<intptr_t>(sock_.native_handle()), forWrite, timeoutMs)) {
      case WaitResult::Woken:
        return std::string(zulNet::kUseOfClosed);
      case WaitResult::Error:
        // A poll error counts as use of closed when Close has begun, otherwise as "poll failed".
        return isClosed() ? std::string(zulNet::kUseOfClosed) : std::string("poll failed");
      default:
        break;  // ready or time-out: the caller tries again and checks the deadline
    }
    // Checked again after a ready or timed-out wait, so a Close that came in meanwhile still ends
    // the call.
    if (isClosed()) return std::string(zulNet::kUseOfClosed);
    return std::nullopt;
  }

  std::string opError(std::string_view op, std::string_view text) const {
    return std::string(op) + " udp " + local_ + "->" + remote_ + ": " + std::string(text);
  }
  zulErr::Result<size_t> fail(std::string_view op, std::string_view text) const {
    return zulErr::Fail(opError(op, text));
  }

  asio::io_context io_{1};
  udp::socket sock_;
  SocketWaiter waiter_;
  bool opened_ = false;
  std::string local_, remote_;
  std::mutex mu_;
  std::condition_variable cv_;
  int inUse_ = 0;
  bool closed_ = false;
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};
};

// "host:port" or "[v6]:port".
bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
  // rfind takes the last colon, so "[::1]:53" gives host "::1" and port "53"; brackets are
  // stripped only when both are there. No colon or an empty port fails.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return !port.empty();
}

}  // namespace

zulErr::Result<zulNet::ConnPtr> DialUdp(std::string_view network, std::string_view address,
                                        const UdpDialOptions& options) {
  const std::string prefix = "dial " + std::string(network) + " " + std::string(address) + ": ";
  // The error for an unknown network names the network, not the address.
  if (network != "udp" && network != "udp4" && network != "udp6")
    return zulErr::Fail("dial " + std::string(network) + ": unknown network " +
                        std::string(network));
  std::string host, port;
  if (!splitHostPort(address, host, port)) return zulErr::Fail(prefix + "missing port in address");
  asio::io_context io{1};
  udp::resolver resolver(io);
  boost::system::error_code ec;
  // udp4 and udp6 resolve for their family; plain udp tries IPv4 first and, on error or no result,
  // resolves again for any family. numeric_service accepts only a port number.
  auto results = resolver.resolve(network == "udp4"   ? udp::v4()
                                  : network == "udp6" ? udp::v6()
                                                      : udp::v4(),
                                  host, port, udp::resolver::numeric_service, ec);
  if ((ec || results.empty()) && network == "udp")
    results = resolver.resolve(host, port, udp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return zulErr::Fail(prefix + (ec ? errorText(ec) : std::string("no such host")));
  auto conn = std::make_shared<udpConn>();
  // Only the first resolved endpoint is tried; on failure the new connection is dropped and its
  // destructor closes it.
  if (auto st = conn->open(results.begin()->endpoint(), options); !st)
    return zulErr::Fail(prefix + st.error().Message());
  return conn;
}

zulNet::Dialer NewUdpDialer(UdpDialOptions options) {
  // The dialer holds its own options, moved in from the by-value parameter.
  return [options = std::move(options)](std::string_view network, std::string_view address) {
    return DialUdp(network, address, options);
  };
}

}  // namespace kwVpnClient
