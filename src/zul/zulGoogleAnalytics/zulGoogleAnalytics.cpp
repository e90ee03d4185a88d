#include "zul/zulGoogleAnalytics/zulGoogleAnalytics.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "zul/zulNet/zulHttp/zulHttp.h"
#include "zul/zulNet/zulNet.h"
#include "zulSettings/Settings.h"

namespace zulGoogleAnalytics {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::mutex configMu;
GoogleAnalyticsConfig Config;

void check(const GoogleAnalyticsConfig& c) {
  if (c.TrackingID.empty()) zulErr::Panic("zulGoogleAnalytics need TrackingID: please Init first");
  if (c.ClientId.empty()) zulErr::Panic("zulGoogleAnalytics need ClientId: please Init first");
}

GoogleAnalyticsConfig checkedConfig() {
  GoogleAnalyticsConfig c;
  {
    std::lock_guard lock(configMu);
    c = Config;
  }
  check(c);
  if (c.Host.empty()) c.Host = std::string(zulSettings::analyticsHost);
  return c;
}

// host: the Host header ("host", "host:port", "[v6]" or "[v6]:port"); `to`, the
// name to resolve and the port taken from it.
asio::awaitable<void> post(std::string host, zulNet::HostPort to, std::string target) {
  auto executor = co_await asio::this_coro::executor;
  const std::string name = to.Host, port = std::to_string(to.Port);
  tcp::resolver resolver(executor);
  beast::tcp_stream stream(executor);
  auto endpoints = co_await resolver.async_resolve(name, port, asio::use_awaitable);
  co_await stream.async_connect(endpoints, asio::use_awaitable);

  http::request<http::empty_body> req(http::verb::post, target, 11);
  req.set(http::field::host, host);
  req.set(http::field::user_agent, "Pallowin");
  req.content_length(0);
  co_await http::async_write(stream, req, asio::use_awaitable);

  // Whatever the status, the hit is done once the collector answers: only the
  // status line and headers are read, so a large or slow body cannot turn a
  // delivered hit into an error.
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> answer;
  answer.body_limit(boost::none);  // the body is never read, whatever length it states
  co_await http::async_read_header(stream, buffer, answer, asio::use_awaitable);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

GoogleAnalyticsConfig DefaultConfig() {
  GoogleAnalyticsConfig c;
  c.TrackingID = zulSettings::analyticsTrackingId;
  c.ClientId = zulSettings::analyticsClientId;
  c.Host = zulSettings::analyticsHost;
  return c;
}

void Init(const GoogleAnalyticsConfig& config) {
  {
    std::lock_guard lock(configMu);
    Config = config;
  }
  check(config);
}

std::string EventHitQuery(const GoogleAnalyticsConfig& config, std::string_view category,
                          std::string_view action) {
  const std::pair<std::string_view, std::string_view> params[] = {
      {"cid", config.ClientId},   {"ea", action}, {"ec", category}, {"t", "event"},
      {"tid", config.TrackingID}, {"v", "1"},
  };
  std::string q;
  for (const auto& [name, value] : params) {
    if (!q.empty()) q.push_back('&');
    q += zulHttp::QueryEscape(name);
    q.push_back('=');
    q += zulHttp::QueryEscape(value);
  }
  return q;
}

zulErr::Status SendGoogleAnalyticsEventHit(std::string_view category, std::string_view action,
                                           std::stop_token stop) {
  GoogleAnalyticsConfig c = checkedConfig();
  std::string target = "/collect?" + EventHitQuery(c, category, action);
  std::string op = "Post http://" + c.Host + "/collect";
  auto to = zulNet::SplitHostOptionalPort(c.Host, 80);
  if (!to) return zulErr::Fail(op + ": " + to.error().Message());
  asio::io_context io;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, post(c.Host, std::move(*to), std::move(target)), [&](std::exception_ptr e) {
    failure = std::move(e);
    done = true;
  });
  // One limit for the whole exchange, name resolution included; what is still
  // pending then is dropped with the io_context. The stop is looked at between
  // short turns.
  const auto deadline = std::chrono::steady_clock::now() + c.SendTimeout;
  while (!done && !stop.stop_requested()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    io.run_for(std::min(left, kStopPollInterval));
  }
  if (!done) {
    io.stop();
    if (stop.stop_requested()) return zulErr::Fail(op + ": canceled");
    return zulErr::Fail(op + ": " + std::string(zulNet::kIoTimeout));
  }
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return zulErr::Fail(zulNet::SocketError(op, e.code()));
  } catch (const std::exception& e) {
    return zulErr::Fail(op + ": " + e.what());
  }
}

bool SendGoogleAnalyticsEventHitInBackground(zulTask::TaskGroup& tasks, std::string category,
                                             std::string action) {
  // Checked here, on the caller's task, so a missing configuration is raised
  // where it can be seen rather than ending the process from the sending task.
  checkedConfig();
  return tasks.Go(
      [category = std::move(category), action = std::move(action)](std::stop_token stop) {
        try {
          (void)SendGoogleAnalyticsEventHit(category, action, stop);
        } catch (...) {
          // Dropped, as every failure to send.
        }
      });
}

}  // namespace zulGoogleAnalytics
