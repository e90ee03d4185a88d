/*
 * Tests the server end to end on loopback with an echo handler that reports each request's method,
 * path, query, content type, body and loopback flag, counting calls. It covers kept-alive
 * connections, the body limit judged from Content-Length, handler exceptions, idle and trickling
 * clients cut under the one-second timeout, all-or-nothing binding and a repeated Stop.
 */
#include "devserver/devHttp/devHttp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "zul/zulNet/zulHttp/zulHttpClient.h"
#include "zul/zulNet/zulHttp/zulHttpTesting/zulHttpTesting.h"

namespace devHttp {
namespace {

Options quickOptions() {
  // Body limit 1024 bytes, one second idle time, four handler tasks; the tests below depend on
  // these numbers.
  return Options{1024, std::chrono::seconds(1), 4};
}

std::unique_ptr<Server> startEcho(std::atomic<int>* calls = nullptr) {
  auto server =
      Server::Start({Listener{"127.0.0.1", 0,
                              [calls](const Request& r) {
                                if (calls) ++*calls;
                                // Throwing here exercises the 500 path of the adapter.
                                if (r.Path() == "/throw") throw std::runtime_error("x");
                                return Response{201, "text/x-echo",
                                                r.Method + "|" + r.Path() + "|" + r.Query() + "|" +
                                                    r.ContentType + "|" + r.Body + "|" +
                                                    (r.RemoteIsLoopback ? "lo" : "remote")};
                              }}},
                    quickOptions());
  EXPECT_TRUE(server) << server.error().Message();
  return std::move(*server);
}

// Requests as the clients of the services send them: every body is image/jpeg.
std::string post(const std::string& target, const std::string& body) {
  return zulHttp::PostRequest(target, "127.0.0.1", "image/jpeg", body);
}
std::string get(const std::string& target) {
  return zulHttp::GetRequest(target, "127.0.0.1", {"Content-Type: image/jpeg"});
}
std::string hostOf(const Server& s) {
  return "127.0.0.1:" + std::to_string(s.Port(0));
}

TEST(devHttp, AnswersRequestsOnOneKeptAliveConnection) {
  std::atomic<int> calls = 0;
  auto server = startEcho(&calls);
  ASSERT_NE(server->Port(0), 0);
  auto answers =
      zulHttp::Exchange(hostOf(*server), {post("/ClientApi?x=1&y=2", "hello"), get("/")});
  ASSERT_TRUE(answers) << answers.error().Message();
  const auto& a = (*answers)[0];
  EXPECT_EQ(a.code, 201);
  EXPECT_EQ(zulHttp::HeaderGet(a.header, "Content-Type"), "text/x-echo");
  EXPECT_EQ(a.body, "POST|/ClientApi|x=1&y=2|image/jpeg|hello|lo");
  // Empty fields between the bars show the absent query and body of the GET.
  EXPECT_EQ((*answers)[1].body, "GET|/||image/jpeg||lo");
  EXPECT_EQ(calls, 2);
}

TEST(devHttp, RefusesBodiesOverTheLimitWithoutCallingTheHandler) {
  std::atomic<int> calls = 0;
  auto server = startEcho(&calls);
  // A body of exactly 1024 bytes is within the limit.
  EXPECT_EQ(zulHttpTesting::RawExchange(server->Port(0), post("/", std::string(1024, 'a'))).code,
            201);
  // Only the header is sent: the limit is judged from the announced length.
  std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n";
  EXPECT_EQ(zulHttpTesting::RawExchange(server->Port(0), head).code, 413);
  // Only the first request reached the handler.
  EXPECT_EQ(calls, 1);
}

TEST(devHttp, HandlerFailureIsA500AndTheServerLivesOn) {
  auto server = startEcho();
  auto answers = zulHttp::Exchange(hostOf(*server), {get("/throw"), get("/after")});
  ASSERT_TRUE(answers) << answers.error().Message();
  EXPECT_EQ((*answers)[0].code, 500);
  EXPECT_EQ((*answers)[1].code, 201);
}

TEST(devHttp, IdleConnectionsAreClosed) {
  auto server = startEcho();
  zulHttpTesting::RawConnection c(server->Port(0));
  auto start = std::chrono::steady_clock::now();
  // Nothing is sent, so the read ends empty when the server closes after its one-second idle time,
  // well under the five-second bound.
  EXPECT_EQ(c.Read(std::chrono::seconds(10)), "");
  EXPECT_TRUE(c.Closed());
  EXPECT_FALSE(c.Reset()) << "an orderly close, not a reset";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(devHttp, ASenderThatTricklesItsRequestIsCut) {
  std::atomic<int> calls = 0;
  auto server = startEcho(&calls);
  zulHttpTesting::RawConnection c(server->Port(0));
  auto start = std::chrono::steady_clock::now();
  // One byte every 100 ms never lets the connection go idle, but the request
  // as a whole takes longer than the one second it may.
  std::string head = "POST /slow HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(100, 'a');
  bool cut = false;
  for (char ch : head) {
    if (!c.Send(std::string_view(&ch, 1))) {
      cut = true;
      break;
    }
    // Sending stops after eight seconds so the checks below fail promptly when no cut comes.
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(8)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!cut) {
    EXPECT_EQ(c.Read(std::chrono::seconds(8)), "") << "the cut came with an answer";
    // The server may cut only after the last byte is sent; then the read must end empty and the
    // connection closed.
    cut = c.Closed();
  }
  EXPECT_TRUE(cut) << "the connection stayed open";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // The request never completed, so the handler never ran.
  EXPECT_EQ(calls, 0);
}

TEST(devHttp, ListenersBindAllOrNothingAndStopTwice) {
  auto first = startEcho();
  // The second listener asks for the port first already holds, so the whole Start fails.
  auto clash = Server::Start(
      {Listener{"127.0.0.1", 0, nullptr}, Listener{"127.0.0.1", first->Port(0), nullptr}},
      quickOptions());
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Contains("listen 127.0.0.1:")) << clash.error().Message();
  // A host that is no address also fails to bind.
  auto bad = Server::Start({Listener{"not an address", 0, nullptr}}, quickOptions());
  ASSERT_FALSE(bad);
  uint16_t port = first->Port(0);
  first->Stop();
  first->Stop();
  // Nobody listens any more.
  EXPECT_THROW(zulHttpTesting::RawConnection{port}, std::runtime_error);
}

}  // namespace
}  // namespace devHttp
