/*
 * Tests of the analytics event sender against collectors served on loopback by
 * zulHttpTesting::Server. Each test calls the global Init with a collector's host, sends one event
 * hit and checks the request the collector got, the returned status and how long the send took. A
 * failed Init still leaves its configuration in place, so later sends raise the same error. Other
 * collectors stall after the answer's head, never answer, are gone, or are stopped through a stop
 * token, and each case has a time bound.
 */
#include "zul/zulGoogleAnalytics/zulGoogleAnalytics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "zul/zulNet/zulHttp/zulHttpTesting/zulHttpTesting.h"
#include "zul/zulNet/zulNet.h"
#include "zulSettings/Settings.h"

namespace {

namespace ga = zulGoogleAnalytics;
using zulHttpTesting::Answer;
using zulHttpTesting::Received;
using zulHttpTesting::Server;

constexpr const char* kTid = "UA-12345678-9";
// The client id begins with the tracking id. The built-in configuration has the same shape: 13 and
// 49 characters, checked at the end.
constexpr const char* kCid = "UA-12345678-9c0ffee00-1111-4222-8333-444455556666";

// A collector that answers every hit the same way.
Server collector(Answer answer) {
  // The request is ignored, so every hit gets a copy of the same answer.
  return Server([answer = std::move(answer)](const Received&) { return answer; });
}
// A five-byte body with Close set, so the collector ends the exchange after one complete answer,
// whatever the status.
Answer shortAnswer(int status) {
  Answer a(status, "hello");
  a.Close = true;
  return a;
}
// The request line of the first hit the collector got.
std::string hitLine(Server& collector) {
  // When no request arrives, the placeholder makes the comparison fail with readable text instead
  // of dereferencing an empty result.
  auto r = collector.WaitForRequest();
  return r ? r->Method + " " + r->Target + " " + r->Version : "<no request>";
}

TEST(ZulGoogleAnalytics, EventHitIsOnePostWithTheParametersInOrder) {
  // A 500 answer still counts as sent: only the transport can fail a send, not the status code.
  // The query keys come out in alphabetical order (cid, ea, ec, t, tid, v).
  for (int status : {200, 500}) {
    Server l = collector(shortAnswer(status));
    ga::Init({kTid, kCid, l.Host()});
    auto sent = ga::SendGoogleAnalyticsEventHit("连接", "连接成功");
    EXPECT_TRUE(sent.has_value()) << status << ": " << sent.error().Message();
    // 连 = E8 BF 9E, 接 = E6 8E A5, 成 = E6 88 90, 功 = E5 8A 9F.
    EXPECT_EQ(hitLine(l), std::string("POST /collect?cid=") + kCid +
                              "&ea=%E8%BF%9E%E6%8E%A5%E6%88%90%E5%8A%9F"
                              "&ec=%E8%BF%9E%E6%8E%A5&t=event&tid=" +
                              kTid + "&v=1 HTTP/1.1");
    auto hit = l.WaitForRequest();
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->Header("Host"), l.Host());
    // The parameters travel in the query, so the POST body is empty, and Requests() of 1 shows
    // that each hit is a single request.
    EXPECT_EQ(hit->Header("Content-Length"), "0");
    EXPECT_EQ(l.Requests(), 1);
  }
}

// The hit is delivered once the collector answers: a body that is large or
// never ends is not waited for.
TEST(ZulGoogleAnalytics, TheAnswersHeadIsEnough) {
  // One answer promises 1 GiB (1073741824 bytes) but sends 1000; the other sends one chunk with no
  // closing zero chunk. RawThenStall then holds the connection open.
  const std::string bodies[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n" + std::string(1000, 'x'),
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
  };
  for (const std::string& body : bodies) {
    Server l = collector(zulHttpTesting::RawThenStall(body));
    ga::GoogleAnalyticsConfig c{kTid, kCid, l.Host()};
    // The limit is twice the 10 s bound checked below, so finishing inside that bound shows the
    // send returned on the head and did not run into the limit.
    c.SendTimeout = std::chrono::seconds(20);
    ga::Init(c);
    auto start = std::chrono::steady_clock::now();
    auto sent = ga::SendGoogleAnalyticsEventHit("连接", "连接成功");
    EXPECT_TRUE(sent.has_value()) << body.substr(0, 40) << ": " << sent.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
        << body.substr(0, 40);
    EXPECT_TRUE(hitLine(l).starts_with("POST /collect?cid="));
  }
}

TEST(ZulGoogleAnalytics, QueryEncodesLikeAForm) {
  // Host is empty because EventHitQuery only builds text. For "a b+c/d~e", the space becomes '+',
  // '+' and '/' are percent-encoded, and '~' stays bare. The '&' and '=' in the category are
  // escaped so they cannot split parameters.
  ga::GoogleAnalyticsConfig c{"UA-1", "a b+c/d~e", ""};
  EXPECT_EQ(ga::EventHitQuery(c, "x&y=z", "打开国内访问连接成功"),
            "cid=a+b%2Bc%2Fd~e&ea=%E6%89%93%E5%BC%80%E5%9B%BD%E5%86%85%E8%AE%BF%E9%97%AE%E8%BF%9E"
            "%E6%8E%A5%E6%88%90%E5%8A%9F&ec=x%26y%3Dz&t=event&tid=UA-1&v=1");
}

TEST(ZulGoogleAnalytics, BackgroundSendReachesTheCollector) {
  Server l = collector(shortAnswer(200));
  ga::Init({kTid, kCid, l.Host()});
  zulTask::TaskGroup tasks;
  // Returns true when the group took the task. After tasks.Wait() the group is closed, so the
  // second call returns false and sends nothing.
  EXPECT_TRUE(ga::SendGoogleAnalyticsEventHitInBackground(tasks, "连接", "打开国内访问连接成功"));
  EXPECT_NE(hitLine(l).find("&ec=%E8%BF%9E%E6%8E%A5&t=event&"), std::string::npos);
  tasks.Wait();
  EXPECT_FALSE(ga::SendGoogleAnalyticsEventHitInBackground(tasks, "连接", "连接成功"))
      << "a closed group sends nothing";
}

// The owner of a hit under way can end it: a stop cancels the exchange at once
// instead of waiting for the time limit.
TEST(ZulGoogleAnalytics, AStopEndsAHitUnderWay) {
  // The collector accepts and never answers, and the 60 s limit is far above the 5 s bound, so
  // only the stop can end this send in time.
  Server l = collector(zulHttpTesting::Never());
  ga::GoogleAnalyticsConfig c{kTid, kCid, l.Host()};
  c.SendTimeout = std::chrono::seconds(60);
  ga::Init(c);
  std::stop_source stop;
  zulErr::Status sent;
  std::thread sender(
      [&] { sent = ga::SendGoogleAnalyticsEventHit("连接", "连接成功", stop.get_token()); });
  // Waiting for the request line makes sure the stop lands while the exchange is under way, not
  // before the connection exists.
  EXPECT_TRUE(hitLine(l).starts_with("POST /collect?cid="));
  auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(sent.has_value());
  // The error names the method and the URL, then the reason, in the same form as the timeout and
  // refusal messages below.
  EXPECT_EQ(sent.error().Message(), "Post http://" + l.Host() + "/collect: canceled");
}

TEST(ZulGoogleAnalytics, NoCollectorIsATransportErrorOnly) {
  unsigned short port;
  {
    // The port is taken from a server that closes when this block ends, so connecting there
    // afterwards is refused.
    Server gone = collector(Answer());
    port = gone.Port();
  }  // closed again: nothing listens there now
  std::string host = "127.0.0.1:" + std::to_string(port);
  ga::Init({kTid, kCid, host});
  auto sent = ga::SendGoogleAnalyticsEventHit("连接", "连接成功");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), "Post http://" + host + "/collect: connection refused");
  // The error can also be classified as a refusal by a check, not only by its text.
  EXPECT_TRUE(zulNet::IsConnectionRefused(sent.error()));
}

TEST(ZulGoogleAnalytics, ASilentCollectorCostsAtMostTheTimeLimit) {
  Server l = collector(zulHttpTesting::Never());
  ga::GoogleAnalyticsConfig c{kTid, kCid, l.Host()};
  // A 300 ms limit. Because the request reached the collector, the limit covers the wait for the
  // answer, which ends with "i/o timeout"; 5 s leaves room for a slow scheduler.
  c.SendTimeout = std::chrono::milliseconds(300);
  ga::Init(c);
  auto start = std::chrono::steady_clock::now();
  auto sent = ga::SendGoogleAnalyticsEventHit("连接", "连接成功");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), "Post http://" + l.Host() + "/collect: i/o timeout");
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(hitLine(l).starts_with("POST /collect?cid="));
}

TEST(ZulGoogleAnalytics, MissingIdsStopInitAndSend) {
  // Runs f and returns the message of the zulErr::Raised it throws, or a placeholder when nothing
  // is thrown.
  auto raised = [](auto f) {
    try {
      f();
    } catch (const zulErr::Raised& r) {
      return r.error().Message();
    }
    return std::string("<nothing raised>");
  };
  EXPECT_EQ(raised([] {
              ga::Init({kTid, "", "127.0.0.1:9"});
            }),
            "zulGoogleAnalytics need ClientId: please Init first");
  // The copy was kept: a send checks again and stops the same way.
  EXPECT_EQ(raised([] { (void)ga::SendGoogleAnalyticsEventHit("连接", "连接成功"); }),
            "zulGoogleAnalytics need ClientId: please Init first");
  zulTask::TaskGroup tasks;
  EXPECT_EQ(raised([&] { ga::SendGoogleAnalyticsEventHitInBackground(tasks, "连接", "连接成功"); }),
            "zulGoogleAnalytics need ClientId: please Init first");
  // The background send raises before it starts any task, so the group stays empty.
  EXPECT_EQ(tasks.Running(), 0u);
  EXPECT_EQ(raised([] {
              // An empty TrackingID with a valid ClientId raises the TrackingID message.
              ga::Init({"", kCid, ""});
            }),
            "zulGoogleAnalytics need TrackingID: please Init first");
}

TEST(ZulGoogleAnalytics, BuiltInConfigurationPointsAtTheDevCollector) {
  // Compares the built-in ids by shape only (13 and 49 characters, ClientId prefixed by
  // TrackingID) and the host with the settings value.
  ga::GoogleAnalyticsConfig c = ga::DefaultConfig();
  EXPECT_EQ(c.TrackingID.size(), 13u);
  EXPECT_EQ(c.ClientId.size(), 49u);
  EXPECT_TRUE(c.ClientId.starts_with(c.TrackingID));
  EXPECT_EQ(c.Host, std::string(zulSettings::analyticsHost));
}

}  // namespace
