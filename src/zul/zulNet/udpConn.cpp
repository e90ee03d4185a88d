/*
 * Serves connected UDP sockets through the Conn interface, one datagram per read or write. udpConn
 * keeps its socket non-blocking: each call tries the socket, and on would-block it waits in a
 * SocketWaiter for readiness, its deadline or Close, then tries again. enter and leave count the
 * calls in progress, and Close marks the connection closed, wakes the waiter and waits for that
 * count to reach zero before closing the socket. DialUdp resolves the address and opens a udpConn
 * on the first endpoint.
 */
#include "zul/zulNet/udpConn.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "zul/zulNet/socket.h"

namespace zulNet {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

std::string endpointText(const udp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), ep.port());
}

// The condition holds when the error is a connection reset.
std::string errorText(const boost::system::error_code& ec) {
  // Windows reports an ICMP port-unreachable on a UDP socket as a reset.
  if (ec == asio::error::connection_reset) return std::string(kConnectionRefused);
  return SocketErrorText(ec);
}

// Counts ticks of the deadline's clock since its epoch. A value of 0 in the deadline fields means
// no deadline.
int64_t toTicks(Deadline t) {
  return t.time_since_epoch().count();
}

class udpConn : public Conn {
 public:
  udpConn() : sock_(io_) {}
  // Destroying the connection closes it and ignores the error of an earlier Close.
  ~udpConn() override { (void)Close(); }

  zulErr::Status open(const udp::endpoint& remote, const UdpDialOptions& options) {
    boost::system::error_code ec;
    sock_.open(remote.protocol(), ec);
    if (ec) return zulErr::Fail(errorText(ec));
    // Binding is optional and needs a literal IP and port. Without it, connect picks the local
    // address.
    if (!options.LocalAddr.empty()) {
      auto local = ParseHostPort(options.LocalAddr);
      if (!local)
        return zulErr::Fail("bind " + options.LocalAddr + ": " + std::string(local.error()));
      auto ip = asio::ip::make_address(local->Host, ec);
      if (ec) return zulErr::Fail("bind " + options.LocalAddr + ": not an IP address");
      sock_.bind(udp::endpoint(ip, local->Port), ec);
      if (ec) return zulErr::Fail("bind: " + errorText(ec));
    }
    // BeforeConnect sees the socket after any bind and before it connects.
    if (options.BeforeConnect) {
      auto st = options.BeforeConnect(static_cast<intptr_t>(sock_.native_handle()),
                                      remote.address().is_v6());
      if (!st) return st;
    }
    sock_.connect(remote, ec);
    // Non-blocking mode is set only after connect succeeds, and the error of either step is
    // reported.
    if (!ec) sock_.non_blocking(true, ec);
    if (ec) return zulErr::Fail(errorText(ec));
    // The waiter opens last, and opened_ is set only after it succeeds, so Close wakes only a
    // waiter that exists.
    if (auto st = waiter_.Open(); !st) return st;
    opened_ = true;
    remote_ = endpointText(remote);
    auto local = sock_.local_endpoint(ec);
    local_ = ec ? std::string() : endpointText(local);
    return {};
  }

  zulErr::Result<size_t> Read(std::span<uint8_t> buf) override {
    // enter fails once Close has begun. After it succeeds, Leave lowers the count on every return
    // path.
    if (!enter()) return fail("read", kUseOfClosed);
    Leave leave{this};
    for (;;) {
      if (expired(readDeadline_)) return fail("read", kIoTimeout);
      boost::system::error_code ec;
      size_t n = sock_.receive(asio::buffer(buf.data(), buf.size()), 0, ec);
      if (!ec) return n;
      // A datagram longer than buf is cut to fit, and the whole buffer is reported as filled.
      if (ec == asio::error::message_size) return buf.size();  // truncated datagram
      if (ec != asio::error::would_block && ec != asio::error::try_again)
        return fail("read", errorText(ec));
      // On would-block, the call waits for the socket, then loops to check the deadline again and
      // retry.
      auto w = waitReady(false, readDeadline_);
      if (w) return fail("read", *w);
    }
  }

  zulErr::Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (!enter()) return fail("write", kUseOfClosed);
    Leave leave{this};
    for (;;) {
      if (expired(writeDeadline_)) return fail("write", kIoTimeout);
      boost::system::error_code ec;
      size_t n = sock_.send(asio::buffer(buf.data(), buf.size()), 0, ec);
      if (!ec) return n;
      // no_buffer_space counts as a temporary state, like would-block.
      if (ec != asio::error::would_block && ec != asio::error::try_again &&
          ec != asio::error::no_buffer_space)
        return fail("write", errorText(ec));
      auto w = waitReady(true, writeDeadline_);
      if (w) return fail("write", *w);
    }
  }

  zulErr::Result<size_t> ReadMany(std::span<std::span<uint8_t>> bufs,
                                  std::vector<zulErr::Error>*) override {
    // The empty check comes before enter, so an empty request returns 0 even on a closed
    // connection. The error vector is never used.
    if (bufs.empty()) return size_t{0};
    if (!enter()) return fail("read", kUseOfClosed);
    Leave leave{this};
    for (;;) {
      if (expired(readDeadline_)) return fail("read", kIoTimeout);
      BatchResult r = ReceiveWaitingDatagrams(native(), bufs);
      // An error after the first datagram stays on the socket for the next call.
      if (r.Count > 0) return r.Count;
      // With a count of 0, Error holds the first datagram's error number. Would-block leads to a
      // wait, and any other error ends the call.
      auto ec = systemError(r.Error);
      if (ec != asio::error::would_block && ec != asio::error::try_again)
        return fail("read", errorText(ec));
      auto w = waitReady(false, readDeadline_);
      if (w) return fail("read", *w);
    }
  }

  // Each frame holds head bytes before its payload and tail bytes after it, and only the payload
  // is sent. Every frame must be at least head plus tail long.
  zulErr::Status WriteManyInPlace(std::span<const std::span<uint8_t>> frames, size_t head,
                                  size_t tail) override {
    if (!enter()) return zulErr::Fail(opError("write", kUseOfClosed));
    Leave leave{this};
    constexpr size_t kChunk = 64;
    std::span<uint8_t> payloads[kChunk];
    size_t done = 0;
    while (done < frames.size()) {
      if (expired(writeDeadline_)) return zulErr::Fail(opError("write", kIoTimeout));
      // For example, 100 frames go out as 64 and then 36, and after a short send the next chunk
      // starts at done.
      const size_t n = std::min(kChunk, frames.size() - done);
      for (size_t i = 0; i < n; ++i) {
        const auto& f = frames[done + i];
        payloads[i] = f.subspan(head, f.size() - head - tail);
      }
      BatchResult r = SendDatagrams(native(), std::span<const std::span<uint8_t>>(payloads, n));
      done += r.Count;
      // An Error of 0 means the socket took the whole chunk.
      if (r.Error == 0) continue;
      auto ec = systemError(r.Error);
      if (ec != asio::error::would_block && ec != asio::error::try_again &&
          ec != asio::error::no_buffer_space)
        return zulErr::Fail(opError("write", errorText(ec)));
      if (r.Count > 0) continue;  // the socket took some: try the rest before waiting
      // Only when nothing was taken does the call wait for the socket to become writable, then
      // loop to check the deadline again.
      if (auto w = waitReady(true, writeDeadline_)) return zulErr::Fail(opError("write", *w));
    }
    return {};
  }

  zulErr::Status Close() override {
    std::unique_lock lock(mu_);
    if (closed_) return zulErr::Fail(opError("close", kUseOfClosed));
    closed_ = true;
    if (opened_) waiter_.Wake();
    // cv_.wait releases mu_ while it waits, so leaving calls can take the lock and signal.
    cv_.wait(lock, [&] { return inUse_ == 0; });
    boost::system::error_code ec;
    // The socket is closed only after every call has left, so none can use a closed or reused
    // descriptor.
    sock_.close(ec);
    return {};
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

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
  // A guard that calls leave when a Read or Write scope ends, whichever way it returns.
  struct Leave {
    udpConn* c;
    ~Leave() { c->leave(); }
  };

  bool enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++inUse_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu_);
    // Only the last call leaving after Close has begun wakes the waiting Close.
    if (--inUse_ == 0 && closed_) cv_.notify_all();
  }
  bool isClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  intptr_t native() { return static_cast<intptr_t>(sock_.native_handle()); }
  static boost::system::error_code systemError(int e) {
    return boost::system::error_code(e, asio::error::get_system_category());
  }

  static bool expired(const std::atomic<int64_t>& d) {
    int64_t t = d.load();
    // Uses the same steady-clock ticks as toTicks, with 0 meaning no deadline.
    return t != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= t;
  }

  // Waits for the socket; an error text when the call must end.
  std::optional<std::string> waitReady(bool forWrite, const std::atomic<int64_t>& deadline) {
    int timeoutMs = -1;
    if (int64_t t = deadline.load(); t != 0) {
      auto left = Deadline(Deadline::duration(t)) - std::chrono::steady_clock::now();
      // A deadline that has already passed gives a timeout without polling.
      if (left <= Deadline::duration::zero()) return std::string(kIoTimeout);
      // Round up so that the deadline has passed when the wait ends.
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    switch (waiter_.Wait(static_cast<intptr_t>(sock_.native_handle()), forWrite, timeoutMs)) {
      case WaitResult::Woken:
        return std::string(kUseOfClosed);
      case WaitResult::Error:
        // A failed wait after Close has begun is reported as use of a closed connection; otherwise
        // it reports "poll failed".
        return isClosed() ? std::string(kUseOfClosed) : std::string("poll failed");
      default:
        break;  // ready or time-out: the caller tries again and checks the deadline
    }
    // A Close that arrived during a ready or timed-out wait still ends the call as closed.
    if (isClosed()) return std::string(kUseOfClosed);
    return std::nullopt;
  }

  std::string opError(std::string_view op, std::string_view text) const {
    return std::string(op) + " udp " + local_ + "->" + remote_ + ": " + std::string(text);
  }
  zulErr::Result<size_t> fail(std::string_view op, std::string_view text) const {
    return zulErr::Fail(opError(op, text));
  }

  // The io_context is created with a concurrency hint of 1.
  asio::io_context io_{1};
  udp::socket sock_;
  SocketWaiter waiter_;
  bool opened_ = false;
  std::string local_, remote_;
  std::mutex mu_;
  std::condition_variable cv_;
  int inUse_ = 0;
  bool closed_ = false;
  // The deadlines are atomic so the setters can change them while a Read or Write is running in
  // another thread.
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};
};

}  // namespace

zulErr::Result<ConnPtr> DialUdp(std::string_view network, std::string_view address,
                                const UdpDialOptions& options) {
  const std::string prefix = "dial " + std::string(network) + " " + std::string(address) + ": ";
  // Unlike the other errors, this one leaves the address out of its text.
  if (network != "udp" && network != "udp4" && network != "udp6")
    return zulErr::Fail("dial " + std::string(network) + ": unknown network " +
                        std::string(network));
  auto hp = ParseHostPort(address);
  if (!hp) return zulErr::Fail(prefix + std::string(hp.error()));
  const std::string port = std::to_string(hp->Port);
  asio::io_context io{1};
  udp::resolver resolver(io);
  boost::system::error_code ec;
  // udp6 resolves to IPv6, while udp4 and plain udp try IPv4 first.
  auto results = resolver.resolve(network == "udp6" ? udp::v6() : udp::v4(), hp->Host, port,
                                  udp::resolver::numeric_service, ec);
  // For plain "udp", a failed or empty IPv4 lookup retries with any address family.
  if ((ec || results.empty()) && network == "udp")
    results = resolver.resolve(hp->Host, port, udp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return zulErr::Fail(prefix + (ec ? errorText(ec) : std::string("no such host")));
  auto conn = std::make_shared<udpConn>();
  // Only the first resolved endpoint is used, and no other endpoint is tried if it fails.
  if (auto st = conn->open(results.begin()->endpoint(), options); !st)
    return zulErr::Fail(prefix + st.error().Message());
  return conn;
}

Dialer NewUdpDialer(UdpDialOptions options) {
  // The options are moved into the lambda once, and every dial through it uses them.
  return [options = std::move(options)](std::string_view network, std::string_view address) {
    return DialUdp(network, address, options);
  };
}

}  // namespace zulNet
