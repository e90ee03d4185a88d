/*
 * Checks the scripted test server and the raw clients against each other: a handler's answer
 * reaching Fetch, two requests on one kept connection through zulHttp::Exchange, raw script steps
 * as RawConnection reads them, shutdown releasing stalled and idle connections, a leaving client
 * ending a stall, and code 0 when nothing usable answers. Each test builds its own Server, so its
 * request record starts empty.
 */
#include "zul/zulNet/zulHttp/zulHttpTesting/zulHttpTesting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "zul/zulNet/zulHttp/zulHttpClient.h"
#include "zul/zulTesting/zulTesting.h"

namespace zulHttpTesting {
namespace {

using namespace std::chrono_literals;

// Echoes what it read, so the client's view shows the server's.
Answer echo(const Received& r) {
  // Method, target, version, body and the content-type all go into one body line, so a single
  // comparison on the client side shows that each of them crossed intact; the lower-case name
  // still finds "Content-Type" because header names compare without case.
  return Answer(
      201,
      r.Method + " " + r.Target + " " + r.Version + " [" + r.Body + "] " + r.Header("content-type"),
      {{"Content-Type", "text/x-echo"}, {"X-Extra", "1"}});
}

TEST(zulHttpTestingServer, HandlerSeesTheRequestAndItsAnswerReachesTheClient) {
  Server server(echo);
  // Fetch adds Content-Length: 5 for the body "hello"; the server's record of this request shows
  // that value further down.
  auto a = Fetch(server.Port(), "POST", "/path?q=1", "hello", {"Content-Type: image/jpeg"});
  EXPECT_EQ(a.code, 201);
  EXPECT_EQ(a.body, "POST /path?q=1 HTTP/1.1 [hello] image/jpeg");
  EXPECT_EQ(zulHttp::HeaderGet(a.header, "Content-Type"), "text/x-echo");
  EXPECT_EQ(zulHttp::HeaderGet(a.header, "X-Extra"), "1");

  // Two requests on one kept connection, and the record of all three.
  auto two = zulHttp::Exchange(server.Host(), {zulHttp::GetRequest("/a", server.Host()),
                                               zulHttp::GetRequest("/b", server.Host())});
  ASSERT_TRUE(two) << two.error().Message();
  // The second GET has no body and no Content-Type, so the echo ends in "[] " followed by an empty
  // header value.
  EXPECT_EQ((*two)[1].body, "GET /b HTTP/1.1 [] ");
  // The count is three: the Fetch plus both requests from Exchange. Both exchanges have already
  // returned their answers, so no wait is needed before counting.
  EXPECT_EQ(server.Requests(), 3);
  // Index 0 is the Fetch, because it finished before Exchange started.
  auto first = server.WaitForRequest(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Header("Host"), server.Host());
  EXPECT_EQ(first->Header("content-length"), "5");
  EXPECT_EQ(server.Seen()[2].Target, "/b");
  // A fourth request never comes, so a short 50 ms limit is enough to show that the wait returns
  // nothing.
  EXPECT_FALSE(server.WaitForRequest(3, 50ms)) << "a fourth request was never sent";
}

// Close is set because the raw HTTP/1.1 requests below keep the connection by default; without it
// the server would leave the connection open after a formed answer.
Answer closing(int status) {
  Answer a(status);
  a.Close = true;
  return a;
}

TEST(zulHttpTestingServer, ScriptStepsGoOutAsTheyAre) {
  struct Case {
    const char* name;
    Answer answer;
    std::string want;  // what the client reads within the wait
    bool closed;       // whether the server closed after it
  } cases[] = {
      {"raw then close", RawThenClose("HTTP/1.1 299 Odd\r\n\r\nraw"), "HTTP/1.1 299 Odd\r\n\r\nraw",
       true},
      {"raw then stall", RawThenStall("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"),
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", false},
      {"never", Never(), "", false},
      {"close after the answer", closing(404), "HTTP/1.1 404 Not Found", true},
  };
  for (const auto& c : cases) {
    // Each case gets a server of its own, destroyed at the end of the iteration, so a stalled case
    // cannot hold up the next one.
    Server server([&](const Received&) { return c.answer; });
    RawConnection conn(server.Port());
    ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n")) << c.name;
    ASSERT_TRUE(server.WaitForRequest()) << c.name;
    // Closing cases may wait up to 5 s, because Read returns as soon as the close arrives.
    // Stalling cases never close, so they read for only 300 ms and compare whatever came in that
    // time.
    std::string got = conn.Read(c.closed ? 5s : 300ms);
    // starts_with is used because the formed 404 answer carries headers and a body after its
    // status line.
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    EXPECT_EQ(conn.Closed(), c.closed) << c.name;
  }
}

// Ending the server releases every connection that stalls or that the client
// holds open, at once, and the clients see it closed.
TEST(zulHttpTestingServer, ShutdownReleasesStalledAndHeldConnections) {
  // These are declared before the server so that they outlive it; emplace connects each one once
  // the port is known.
  std::optional<RawConnection> stalled, never, idle;
  auto server = std::make_unique<Server>([](const Received& r) {
    // The /stall answer promises 9 bytes of body and sends only 2, so the client keeps waiting for
    // more.
    return r.Target == "/stall" ? RawThenStall("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab")
                                : Never();
  });
  stalled.emplace(server->Port());
  never.emplace(server->Port());
  idle.emplace(server->Port());
  ASSERT_TRUE(stalled->Send("GET /stall HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(never->Send("GET /never HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Only two requests are expected, because the idle connection never sends one.
  ASSERT_TRUE(zulTesting::WaitUntil([&] { return server->Requests() == 2; }));

  auto started = std::chrono::steady_clock::now();
  // Destroying the server must end all three connections and join their threads; the 5 s bound
  // shows that it does not wait for the clients.
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  for (auto* c : {&stalled, &never, &idle}) {
    EXPECT_TRUE((*c)->ClosedWithin(5s));
    // Writing to a server that is gone fails or goes nowhere: never a crash.
    (*c)->Send("GET / HTTP/1.1\r\n\r\n");
  }
}

TEST(zulHttpTestingServer, AClientThatLeavesEndsTheStall) {
  Server server([](const Received&) { return Never(); });
  {
    RawConnection conn(server.Port());
    ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(server.WaitForRequest());
    // This count is the one stalled connection, whose thread is still running.
    EXPECT_EQ(server.OpenConnections(), 1);
  }
  // Once the client's end is closed at the end of the block, the stalled thread ends on its own,
  // without the server being stopped.
  EXPECT_TRUE(zulTesting::WaitUntil([&] { return server.OpenConnections() == 0; }));
}

TEST(zulHttpTestingClient, NoAnswerIsCodeZero) {
  // The server is destroyed at the end of this block, so its port has no listener when Fetch and
  // RawConnection try it.
  uint16_t freed;
  {
    Server gone([](const Received&) { return Answer{}; });
    freed = gone.Port();
  }
  EXPECT_EQ(Fetch(freed, "GET", "/").code, 0);
  EXPECT_THROW(RawConnection{freed}, std::runtime_error);

  Server server([](const Received&) { return RawThenClose("not http at all\r\n\r\n"); });
  // The raw bytes that come back are not HTTP, so no answer can be read from them and the code is
  // 0.
  EXPECT_EQ(RawExchange(server.Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n").code, 0);
  // A request the server cannot read gets no answer either, and no handler call.
  EXPECT_EQ(RawExchange(server.Port(), "garbage\r\n\r\n").code, 0);
  // Only the well-formed request was counted; the garbage one never reached the handler.
  EXPECT_EQ(server.Requests(), 1);
}

}  // namespace
}  // namespace zulHttpTesting
