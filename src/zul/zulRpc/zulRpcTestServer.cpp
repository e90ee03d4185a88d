#include "zul/zulRpc/zulRpcTestServer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace zulRpc::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct Server::State {
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::mutex lock;
  std::condition_variable stopped;
  bool stopping = false;
  std::list<std::shared_ptr<tcp::socket>> sockets;
  std::list<std::thread> threads;
  std::thread acceptThread;

  void serve(std::shared_ptr<tcp::socket> s, std::shared_ptr<std::atomic<int>> requests) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(*s, buffer, req, ec);
      if (ec) return;
      requests->fetch_add(1);
      Received r{std::string(req.method_string()), std::string(req.target()),
                 std::string(req[http::field::content_type]), req.body(),
                 static_cast<size_t>(std::distance(req.begin(), req.end()))};
      Answer a = handler(r);
      if (a.Hang) {
        std::unique_lock l(lock);
        stopped.wait(l, [&] { return stopping; });
        return;
      }
      http::response<http::string_body> res{static_cast<http::status>(a.Status), 11};
      res.set(http::field::content_type, "image/jpeg");
      res.body() = std::move(a.Body);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(*s, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }
};

Server::Server(Handler handler)
    : requests_(std::make_shared<std::atomic<int>>(0)), state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  state_->acceptThread = std::thread([st = state_.get(), requests = requests_] {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(st->io);
      boost::system::error_code ec;
      st->acceptor.accept(*s, ec);
      std::lock_guard l(st->lock);
      if (st->stopping) return;
      if (ec) continue;
      st->sockets.push_back(s);
      st->threads.emplace_back([st, s, requests] { st->serve(s, requests); });
    }
  });
}

Server::~Server() {
  {
    std::lock_guard l(state_->lock);
    state_->stopping = true;
    boost::system::error_code ec;
    for (auto& s : state_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
  }
  state_->stopped.notify_all();
  // Wake the blocked accept with a connection of our own.
  {
    boost::system::error_code ec;
    tcp::socket poke(state_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port()), ec);
  }
  state_->acceptThread.join();
  for (auto& t : state_->threads) t.join();
}

uint16_t Server::Port() const {
  return state_->acceptor.local_endpoint().port();
}

std::string Server::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(Port()) + std::string(path);
}

Server::Handler SealedService(const zulCrypto::Key& key, ServiceFunction f) {
  return [key, f = std::move(f)](const Received& r) {
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(r.Body.data()), r.Body.size());
    auto call = DecodeRequest(key, bytes);
    if (!call) return Answer{400, "bad request"};
    auto result = f(*call);
    auto sealed = result ? EncodeSuccess(key, *result) : EncodeError(key, result.error().Message());
    return Answer{200, std::string(sealed.begin(), sealed.end())};
  };
}

}  // namespace zulRpc::test
