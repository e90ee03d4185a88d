#include "zul/zulNet/zulHttp/zulHttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zul/zulNet/zulHttp/zulHttpClient.h"
#include "zul/zulNet/zulHttp/zulHttpTesting/zulHttpTesting.h"
#include "zul/zulTesting/zulTesting.h"

namespace {

using zulHttp::HeaderGet;
using zulHttpTesting::RawConnection;
using namespace std::chrono_literals;

// Echoes what the request looked like to the handler.
void echo(zulHttp::Context& c) {
  const auto& u = c.request.urlObj;
  c.WriteString(c.request.method + " " + u.Scheme + "://" + u.Host + u.Path + "?" + u.RawQuery +
                " from " + c.request.remoteAddr + " n=" + c.InStr("n"));
}

// Port 0 lets the server pick a free port, which Port() then reports.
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
  // Three requests on one connection. The third carries X-Forwarded-Proto: https, and echo is
  // expected to show it as the scheme.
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
  // Content-Length must equal the echoed body's size.
  EXPECT_EQ(HeaderGet((*answers)[0].header, "Content-Length"), std::to_string(first.size()));
}

TEST(zulHttpServer, ServesConnectionsConcurrently) {
  // The first request waits inside its handler until the second one has been
  // answered on another connection.
  std::promise<void> secondDone;
  auto secondDoneFuture = secondDone.get_future().share();
  auto s = listen([&](zulHttp::Context& c) {
    if (c.InStr("n") == "wait") {
      // The wait is bounded, so a server that serves one connection at a time answers "timed out"
      // instead of hanging the test.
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
  // Gives the first request time to reach its handler before the second one is sent.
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
  // Only the head is sent. Its Content-Length is one byte over kMaxRequestBody, so the 413 has to
  // come from the header alone, without reading a body.
  std::string huge = "POST / HTTP/1.1\r\nHost: " + host +
                     "\r\nContent-Length: " + std::to_string(zulHttp::kMaxRequestBody + 1) +
                     "\r\n\r\n";
  auto a = zulHttp::Exchange(host, {huge});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((*a)[0].code, 413);
  // A header line without a colon is expected to give 400.
  auto b = zulHttp::Exchange(host, {"GET / HTTP/1.1\r\nHost: " + host + "\r\nBad Header\r\n\r\n"});
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ((*b)[0].code, 400);
  // "%zz" is not a valid percent escape, so the target cannot be decoded and the answer is 400.
  auto c = zulHttp::Exchange(host, {"GET /%zz HTTP/1.1\r\nHost: " + host + "\r\n\r\n"});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)[0].code, 400);
  // None of the three refused requests reached the handler.
  EXPECT_EQ(calls, 0);
}

TEST(zulHttpServer, HeadKeepsTheLengthWithoutTheBody) {
  auto s = listen([](zulHttp::Context& c) { c.WriteString("twelve bytes"); });
  std::string host = hostOf(*s);
  // A HEAD and then a GET on one connection. The GET answer can only parse correctly if the HEAD
  // answer sent no body bytes, even though it reported Content-Length 12.
  auto a = zulHttp::Exchange(
      host, {"HEAD / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", zulHttp::GetRequest("/", host)});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(HeaderGet((*a)[0].header, "Content-Length"), "12");
  EXPECT_EQ((*a)[0].body, "");
  EXPECT_EQ((*a)[1].body, "twelve bytes");
}

TEST(zulHttpServer, HeaderValuesCannotSplitTheAnswer) {
  // The CR and LF in the Location value are expected to become two spaces, so no second header
  // line can be injected.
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
  // The connection is opened but never sends anything. Close must end it, return within 2s and
  // free the port so it can be bound again.
  RawConnection idle(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto started = std::chrono::steady_clock::now();
  s->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_TRUE(idle.ClosedWithin(5s)) << "the idle connection was not closed";
  auto again = zulHttp::Server::Listen("127.0.0.1:" + std::to_string(port), echo);
  EXPECT_TRUE(again) << again.error().Message();
}

TEST(zulHttpServer, ListenFailuresAreErrors) {
  auto s = listen(echo);
  auto clash = zulHttp::Server::Listen("127.0.0.1:" + std::to_string(s->Port()), echo);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Contains("listen tcp 127.0.0.1:")) << clash.error().Message();
  // The cases are an unresolvable host, an address without a port, and a port above 65535.
  EXPECT_FALSE(zulHttp::Server::Listen("nohost.invalid:1", echo));
  EXPECT_FALSE(zulHttp::Server::Listen("127.0.0.1", echo));
  EXPECT_FALSE(zulHttp::Server::Listen("127.0.0.1:99999", echo));
}

// ---- limits ----

std::unique_ptr<zulHttp::Server> listenWith(zulHttp::HandlerFunc h, zulHttp::ServerOptions o) {
  auto s = zulHttp::Server::Listen("127.0.0.1:0", std::move(h), std::move(o));
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  return std::move(s).value();
}

// close adds Connection: close, so the server ends the connection after it answers.
std::string get(std::string_view path, bool close = false) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

TEST(zulHttpServerLimits, ConnectionsBeyondTheCapWaitAndAreServedWhenOneEnds) {
  zulHttp::ServerOptions o;
  // a and b both read their answers before third connects, so both cap slots are known to be
  // taken.
  o.maxConnections = 2;
  auto s = listenWith([](zulHttp::Context& c) { c.WriteString("served"); }, o);
  RawConnection a(s->Port()), b(s->Port());
  a.Send(get("/a"));
  b.Send(get("/b"));
  EXPECT_NE(a.Read(5s, "served").find("served"), std::string::npos);
  EXPECT_NE(b.Read(5s, "served").find("served"), std::string::npos);
  ASSERT_EQ(s->OpenConnections(), 2u);

  // The third waits in the listen queue: no answer while both stay open.
  RawConnection third(s->Port());
  third.Send(get("/third", true));
  // The kernel still accepts the TCP connection into the listen queue, but the server does not
  // take it, so nothing arrives within 300ms.
  EXPECT_EQ(third.Read(300ms), "");
  EXPECT_EQ(s->OpenConnections(), 2u);
  // Closing a frees a slot, so third is served. Third then closes because of its Connection:
  // close, which leaves only b open.
  a.Close();
  std::string answer = third.Read(5s);
  EXPECT_NE(answer.find("served"), std::string::npos) << answer;
  EXPECT_TRUE(zulTesting::WaitUntil([&] { return s->OpenConnections() == 1; }));
}

TEST(zulHttpServerLimits, IdleSlowAndNonReadingClientsAreCut) {
  std::atomic<int> calls = 0;
  zulHttp::ServerOptions o;
  o.idleTimeout = 300ms;
  o.requestTimeout = 500ms;
  o.writeTimeout = 500ms;
  // 64 MiB is far more than the socket buffers hold, so this answer cannot be fully written unless
  // the client reads it. writeTimeout must cut it.
  const std::string big(64u << 20, 'x');
  auto s = listenWith(
      [&](zulHttp::Context& c) {
        ++calls;
        c.WriteString(c.request.urlObj.Path == "/big" ? big : std::string("ok"));
      },
      o);
  auto started = std::chrono::steady_clock::now();

  // Idle before the first request, and idle after one.
  RawConnection silent(s->Port());
  RawConnection afterOne(s->Port());
  afterOne.Send(get("/"));
  // One connection never sends and one goes quiet after a single answer. Both must be closed by
  // the 300ms idle time.
  EXPECT_TRUE(silent.ClosedWithin(10s));
  EXPECT_TRUE(afterOne.ClosedWithin(10s));

  // A head sent one byte at a time, each well within the idle time: cut once
  // the whole request has taken longer than requestTimeout.
  RawConnection slow(s->Port());
  bool cut = false;
  auto slowStart = std::chrono::steady_clock::now();
  // About 230 bytes at one every 20ms stays under the 300ms idle time between bytes. The 500ms
  // requestTimeout should cut the connection after roughly 25 bytes, and the loop gives up after
  // 3s. A failed Send means the cut already happened.
  for (char ch : "GET /slow HTTP/1.1\r\nX-Long: " + std::string(200, 'a')) {
    if (!slow.Send(std::string_view(&ch, 1))) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
    if (std::chrono::steady_clock::now() - slowStart > 3s) break;
  }
  EXPECT_TRUE(cut || slow.ClosedWithin(5s)) << "the slow sender was not cut";

  // Asks for a large answer and never reads it: the connection is dropped.
  RawConnection deaf(s->Port());
  deaf.Send(get("/big"));
  // The two calls are "/" from afterOne and "/big" from deaf.
  ASSERT_TRUE(zulTesting::WaitUntil([&] { return calls == 2; }));
  // deaf can only close once writeTimeout drops the stalled write, so this waits up to 15s.
  EXPECT_TRUE(zulTesting::WaitUntil([&] { return s->OpenConnections() == 0; }, 15s))
      << s->OpenConnections() << " connections still open";

  EXPECT_EQ(calls, 2);  // "/" and "/big"; the slow request never reached the handler
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // The server goes on serving.
  auto ok = zulHttp::Exchange(hostOf(*s), {zulHttp::GetRequest("/", hostOf(*s))});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)[0].body, "ok");
}

TEST(zulHttpServerLimits, BusyHandlersAnswer503AndTheServerRecovers) {
  zulHttp::ServerOptions o;
  // One handler task and no queue. While /block holds the task, any other request has nowhere to
  // wait.
  o.maxHandlers = 1;
  o.maxQueuedRequests = 0;
  o.answerHeaders = {{"X-Frame-Options", "DENY"}};
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> entered = 0;
  auto s = listenWith(
      [&](zulHttp::Context& c) {
        if (c.request.urlObj.Path == "/block") {
          ++entered;
          released.wait_for(10s);
        }
        c.WriteString("done");
      },
      o);
  std::string host = hostOf(*s);
  auto blocked = std::async(std::launch::async, [&] {
    return zulHttp::Exchange(host, {zulHttp::GetRequest("/block", host)});
  });
  // Waits until the handler is actually blocked, so the next request is sure to find no free task.
  ASSERT_TRUE(zulTesting::WaitUntil([&] { return entered == 1; }));
  auto busy = zulHttp::Exchange(host, {zulHttp::GetRequest("/", host)});
  ASSERT_TRUE(busy) << busy.error().Message();
  EXPECT_EQ((*busy)[0].code, 503);
  // Even the 503, which no handler wrote, carries the configured answer header.
  EXPECT_EQ(HeaderGet((*busy)[0].header, "X-Frame-Options"), "DENY");
  release.set_value();
  auto first = blocked.get();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0].body, "done");
  // Once the task is freed, requests are served normally again.
  auto again = zulHttp::Exchange(host, {zulHttp::GetRequest("/", host)});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].code, 200);
  EXPECT_EQ(HeaderGet((*again)[0].header, "X-Frame-Options"), "DENY");
}

TEST(zulHttpServerLimits, QueuedRequestsWaitForAFreeHandler) {
  zulHttp::ServerOptions o;
  // One task with a queue of 4, so four requests at once must all wait their turn and get 200,
  // never 503.
  o.maxHandlers = 1;
  o.maxQueuedRequests = 4;
  std::atomic<int> inside = 0, most = 0;
  auto s = listenWith(
      [&](zulHttp::Context& c) {
        int now = ++inside;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(30ms);
        --inside;
        c.WriteString("ok");
      },
      o);
  std::string host = hostOf(*s);
  std::vector<std::future<zulErr::Result<std::vector<zulHttp::ClientResponse>>>> all;
  for (int i = 0; i < 4; ++i) {
    all.push_back(std::async(std::launch::async, [&] {
      return zulHttp::Exchange(host, {zulHttp::GetRequest("/", host)});
    }));
  }
  for (auto& f : all) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)[0].code, 200);
  }
  // most records the highest number of handlers seen running together, so 1 shows they ran one at
  // a time.
  EXPECT_EQ(most, 1);
}

TEST(zulHttpServerLimits, AnswerHeadersGoOnEveryAnswer) {
  zulHttp::ServerOptions o;
  // The handler for /own sets the header itself. The answer must then hold only its value, with no
  // second value from answerHeaders.
  o.answerHeaders = {{"X-Frame-Options", "DENY"}};
  auto s = listenWith(
      [](zulHttp::Context& c) {
        if (c.request.urlObj.Path == "/own")
          zulHttp::HeaderSet(c.response.header, "X-Frame-Options", "SAMEORIGIN");
        c.WriteString("x");
      },
      o);
  std::string host = hostOf(*s);
  auto a =
      zulHttp::Exchange(host, {zulHttp::GetRequest("/", host), zulHttp::GetRequest("/own", host)});
  ASSERT_TRUE(a);
  EXPECT_EQ(HeaderGet((*a)[0].header, "X-Frame-Options"), "DENY");
  EXPECT_EQ((*a)[1].header.at("X-Frame-Options").size(), 1u);
  EXPECT_EQ(HeaderGet((*a)[1].header, "X-Frame-Options"), "SAMEORIGIN");
  // The 400 is produced before any handler runs, and still carries the configured header.
  auto bad = zulHttp::Exchange(host, {"GET /%zz HTTP/1.1\r\nHost: " + host + "\r\n\r\n"});
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)[0].code, 400);
  EXPECT_EQ(HeaderGet((*bad)[0].header, "X-Frame-Options"), "DENY");
}

TEST(zulHttpServeBytes, PipelinedRequestsInOrderAndATruncatedOneUnanswered) {
  // The third request stops in the middle of its head, so it gets no answer, while the first two
  // are answered in order.
  std::string two =
      "GET /?n=1 HTTP/1.1\r\nHost: h\r\n\r\nGET /?n=2 HTTP/1.1\r\nHost: h\r\n\r\nGET /?n=3 "
      "HTTP/1.1\r\nHo";
  std::string out = zulHttp::ServeBytes(two, echo);
  EXPECT_NE(out.find("n=1"), std::string::npos);
  EXPECT_LT(out.find("n=1"), out.find("n=2"));
  EXPECT_EQ(out.find("n=3"), std::string::npos);
  // The first request asks to close, so the second one is never served.
  std::string closing =
      "GET /?n=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\nGET /?n=2 HTTP/1.1\r\n\r\n";
  out = zulHttp::ServeBytes(closing, echo);
  EXPECT_EQ(out.find("n=2"), std::string::npos);
  EXPECT_TRUE(zulHttp::ServeBytes("garbage\r\n\r\n", echo).starts_with("HTTP/1.1 400"));
  // A body shorter than its Content-Length: the stream ends before the request does.
  std::string shortBody = "POST /?n=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabcd";
  EXPECT_EQ(zulHttp::ServeBytes(shortBody, echo), "");
  // With a matching Content-Length the same bytes are served.
  std::string exact = "POST /?n=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nabcd";
  EXPECT_NE(zulHttp::ServeBytes(exact, echo).find("POST http://h/?n=1"), std::string::npos);
}

TEST(zulHttpServeMux, LongestPatternWins) {
  // "/res/" claims paths under it but not "/res" itself. "/exact" matches only that exact path, so
  // "/exact/x" falls through to "/".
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
    // A bare Context with only Path set is enough to exercise Serve without a server.
    zulHttp::Context c;
    c.request.urlObj.Path = k.path;
    mux.Serve(c);
    EXPECT_EQ(c.response.Body(), k.want) << k.path;
  }
}

}  // namespace
