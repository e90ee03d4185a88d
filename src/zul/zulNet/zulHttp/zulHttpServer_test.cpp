#include "zul/zulNet/zulHttp/zulHttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "zul/zulNet/zulHttp/zulHttpClient.h"

namespace {

using zulHttp::HeaderGet;

// Echoes what the request looked like to the handler.
void echo(zulHttp::Context& c) {
  const auto& u = c.request.urlObj;
  c.WriteString(c.request.method + " " + u.Scheme + "://" + u.Host + u.Path + "?" + u.RawQuery +
                " from " + c.request.remoteAddr + " n=" + c.InStr("n"));
}

std::unique_ptr<zulHttp::Server> listen(zulHttp::HandlerFunc h) {
  auto s = zulHttp::Server::Listen("127.0.0.1:0", std::move(h));
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  return std::move(s).value();
}

std::string hostOf(const zulHttp::Server& s) {
  return "127.0.0.1:" + std::to_string(s.Port());
}

TEST(zulHttpServer, KeepsTheConnectionForSeveralRequests) {
  auto s = listen(echo);
  std::string host = hostOf(*s);
  auto answers = zulHttp::Exchange(
      host, {zulHttp::GetRequest("/a?n=1", host),
             zulHttp::PostRequest("/b", host, "application/x-www-form-urlencoded", "n=2"),
             zulHttp::GetRequest("/c", host, {"X-Forwarded-Proto: https"})});
  ASSERT_TRUE(answers) << answers.error().Message();
  ASSERT_EQ(answers->size(), 3u);
  std::string first = (*answers)[0].body;
  EXPECT_TRUE(first.starts_with("GET http://" + host + "/a?n=1 from 127.0.0.1:")) << first;
  std::string from = first.substr(first.find(" from "));
  from = from.substr(0, from.find(" n="));
  EXPECT_NE((*answers)[1].body.find("POST http://" + host + "/b? " + from.substr(1) + " n=2"),
            std::string::npos)
      << (*answers)[1].body;
  EXPECT_TRUE((*answers)[2].body.starts_with("GET https://" + host + "/c?")) << (*answers)[2].body;
  EXPECT_EQ(HeaderGet((*answers)[0].header, "Content-Length"), std::to_string(first.size()));
}

TEST(zulHttpServer, ServesConnectionsConcurrently) {
  // The first request waits inside its handler until the second one has been
  // answered on another connection.
  std::promise<void> secondDone;
  auto secondDoneFuture = secondDone.get_future().share();
  auto s = listen([&](zulHttp::Context& c) {
    if (c.InStr("n") == "wait") {
      bool ok = secondDoneFuture.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      c.WriteString(ok ? "released" : "timed out");
    } else {
      c.WriteString("quick");
    }
  });
  std::string host = hostOf(*s);
  auto first = std::async(std::launch::async, [&] {
    return zulHttp::Exchange(host, {zulHttp::GetRequest("/?n=wait", host)});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto second = zulHttp::Exchange(host, {zulHttp::GetRequest("/?n=quick", host)});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0].body, "quick");
  secondDone.set_value();
  auto firstAnswer = first.get();
  ASSERT_TRUE(firstAnswer);
  EXPECT_EQ((*firstAnswer)[0].body, "released");
}

TEST(zulHttpServer, RefusesOversizedAndMalformedRequests) {
  std::atomic<int> calls = 0;
  auto s = listen([&](zulHttp::Context& c) {
    ++calls;
    c.WriteString("x");
  });
  std::string host = hostOf(*s);
  std::string huge = "POST / HTTP/1.1\r\nHost: " + host +
                     "\r\nContent-Length: " + std::to_string(zulHttp::kMaxRequestBody + 1) +
                     "\r\n\r\n";
  auto a = zulHttp::Exchange(host, {huge});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((*a)[0].code, 413);
  auto b = zulHttp::Exchange(host, {"GET / HTTP/1.1\r\nHost: " + host + "\r\nBad Header\r\n\r\n"});
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ((*b)[0].code, 400);
  auto c = zulHttp::Exchange(host, {"GET /%zz HTTP/1.1\r\nHost: " + host + "\r\n\r\n"});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)[0].code, 400);
  EXPECT_EQ(calls, 0);
}

TEST(zulHttpServer, HeadKeepsTheLengthWithoutTheBody) {
  auto s = listen([](zulHttp::Context& c) { c.WriteString("twelve bytes"); });
  std::string host = hostOf(*s);
  auto a = zulHttp::Exchange(
      host, {"HEAD / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", zulHttp::GetRequest("/", host)});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(HeaderGet((*a)[0].header, "Content-Length"), "12");
  EXPECT_EQ((*a)[0].body, "");
  EXPECT_EQ((*a)[1].body, "twelve bytes");
}

TEST(zulHttpServer, HeaderValuesCannotSplitTheAnswer) {
  auto s = listen([](zulHttp::Context& c) { c.Redirect("/x\r\nSet-Cookie: a=b"); });
  std::string host = hostOf(*s);
  auto a = zulHttp::Exchange(host, {zulHttp::GetRequest("/", host)});
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0].code, 302);
  EXPECT_FALSE((*a)[0].header.contains("Set-Cookie"));
  EXPECT_EQ(HeaderGet((*a)[0].header, "Location"), "/x  Set-Cookie: a=b");
}

TEST(zulHttpServer, CloseEndsIdleConnectionsAndFreesThePort) {
  auto s = listen(echo);
  std::uint16_t port = s->Port();
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket idle(ioc);
  idle.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto started = std::chrono::steady_clock::now();
  s->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  char byte;
  boost::system::error_code ec;
  boost::asio::read(idle, boost::asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec) << "the idle connection was not closed";
  auto again = zulHttp::Server::Listen("127.0.0.1:" + std::to_string(port), echo);
  EXPECT_TRUE(again) << again.error().Message();
}

TEST(zulHttpServer, ListenFailuresAreErrors) {
  auto s = listen(echo);
  auto clash = zulHttp::Server::Listen("127.0.0.1:" + std::to_string(s->Port()), echo);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Contains("listen tcp 127.0.0.1:")) << clash.error().Message();
  EXPECT_FALSE(zulHttp::Server::Listen("nohost.invalid:1", echo));
  EXPECT_FALSE(zulHttp::Server::Listen("127.0.0.1", echo));
  EXPECT_FALSE(zulHttp::Server::Listen("127.0.0.1:99999", echo));
}

TEST(zulHttpServeBytes, PipelinedRequestsInOrderAndATruncatedOneUnanswered) {
  std::string two =
      "GET /?n=1 HTTP/1.1\r\nHost: h\r\n\r\nGET /?n=2 HTTP/1.1\r\nHost: h\r\n\r\nGET /?n=3 "
      "HTTP/1.1\r\nHo";
  std::string out = zulHttp::ServeBytes(two, echo);
  EXPECT_NE(out.find("n=1"), std::string::npos);
  EXPECT_LT(out.find("n=1"), out.find("n=2"));
  EXPECT_EQ(out.find("n=3"), std::string::npos);
  std::string closing =
      "GET /?n=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\nGET /?n=2 HTTP/1.1\r\n\r\n";
  out = zulHttp::ServeBytes(closing, echo);
  EXPECT_EQ(out.find("n=2"), std::string::npos);
  EXPECT_TRUE(zulHttp::ServeBytes("garbage\r\n\r\n", echo).starts_with("HTTP/1.1 400"));
  // A body shorter than its Content-Length: the stream ends before the request does.
  std::string shortBody = "POST /?n=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabcd";
  EXPECT_EQ(zulHttp::ServeBytes(shortBody, echo), "");
  std::string exact = "POST /?n=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nabcd";
  EXPECT_NE(zulHttp::ServeBytes(exact, echo).find("POST http://h/?n=1"), std::string::npos);
}

TEST(zulHttpServeMux, LongestPatternWins) {
  zulHttp::ServeMux mux;
  mux.Handle("/", [](zulHttp::Context& c) { c.WriteString("root"); });
  mux.Handle("/res/", [](zulHttp::Context& c) { c.WriteString("res"); });
  mux.Handle("/exact", [](zulHttp::Context& c) { c.WriteString("exact"); });
  struct Case {
    std::string path, want;
  } cases[] = {{"/", "root"},
               {"/res/a.css", "res"},
               {"/res", "root"},
               {"/exact", "exact"},
               {"/exact/x", "root"}};
  for (const auto& k : cases) {
    zulHttp::Context c;
    c.request.urlObj.Path = k.path;
    mux.Serve(c);
    EXPECT_EQ(c.response.Body(), k.want) << k.path;
  }
}

}  // namespace
