/*
 * Tests query parsing and the collector through its Handle entry, on a store in a fresh temporary
 * directory and a clock the test sets through now_. Hits are recorded by POST and GET, from
 * loopback and from elsewhere, then read back in order with their parsed parameters, paging by
 * after and limit.
 */
#include "devserver/devCollect/devCollect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "zul/zulRand/zulRand.h"

namespace devCollect {
namespace {

TEST(devCollect, QueryByNameFirstValueWins) {
  // Besides the repeated v, the empty pair from "&&" and the malformed escape in bad yield no
  // entry, and flag without "=" has an empty value, leaving four names.
  auto p = ParseQuery("v=1&&t=event&ea=%E8%BF%9E%E6%8E%A5%E6%88%90%E5%8A%9F&v=2&flag&bad=%zz");
  EXPECT_EQ(p.at("v"), "1");
  EXPECT_EQ(p.at("t"), "event");
  EXPECT_EQ(p.at("ea"), "连接成功");
  EXPECT_EQ(p.at("flag"), "");
  EXPECT_EQ(p.size(), 4u);
}

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("devCollect_test_" + zulRand::MustCryptoRandHex(6));
    std::filesystem::create_directories(dir_);
    store_ = std::move(*devStore::Store::Open(dir_ / "db"));
    collector_ = std::make_unique<Collector>(*store_, [this] { return now_; });
  }
  void TearDown() override {
    // The collector holds a reference to the store, so it goes first.
    collector_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  devHttp::Response Call(std::string method, std::string target, bool loopback = true,
                         std::string body = "") {
    devHttp::Request r;
    r.Method = std::move(method);
    r.Target = std::move(target);
    r.Body = std::move(body);
    r.RemoteAddress = loopback ? "127.0.0.1" : "10.0.0.2";
    r.RemoteIsLoopback = loopback;
    return collector_->Handle(r);
  }
  nlohmann::json Hits(std::string query = "") {
    auto res = Call("GET", "/collect/hits" + query);
    EXPECT_EQ(res.Status, 200);
    return nlohmann::json::parse(res.Body);
  }

  // A non-zero millisecond part checks that the fraction reaches the formatted time.
  int64_t now_ = 1'800'000'000'123;
  std::filesystem::path dir_;
  std::unique_ptr<devStore::Store> store_;
  std::unique_ptr<Collector> collector_;
};

TEST_F(CollectorTest, RecordsEveryHitAndAnswersThemInOrder) {
  const std::string q =
      "cid=UA-1-1abc&ea=%E8%BF%9E%E6%8E%A5%E6%88%90%E5%8A%9F&ec=%E8%BF%9E%E6%8E%A5&t=event&tid=UA-"
      "1-"
      "1&v=1";
  EXPECT_EQ(Call("POST", "/collect?" + q, false).Status, 200);  // hits come from anywhere
  now_ += 1000;
  EXPECT_EQ(Call("GET", "/collect?v=1&t=pageview").Status, 200);
  // No query on this POST, so the body is recorded as the hit.
  EXPECT_EQ(Call("POST", "/collect", true, "v=1&t=event&ea=body").Status, 200);

  auto all = Hits();
  ASSERT_EQ(all["Hits"].size(), 3u);
  auto first = all["Hits"][0];
  EXPECT_EQ(first["Method"], "POST");
  EXPECT_EQ(first["Query"], q);
  EXPECT_EQ(first["Remote"], "10.0.0.2");
  EXPECT_EQ(first["Time"], "2027-01-15T08:00:00.123Z");
  EXPECT_EQ(first["Params"]["ea"], "连接成功");
  EXPECT_EQ(first["Params"]["ec"], "连接");
  EXPECT_EQ(all["Hits"][1]["Params"]["t"], "pageview");
  EXPECT_EQ(all["Hits"][2]["Params"]["ea"], "body");

  int64_t firstId = first["Id"];
  // The hit with id firstId is left out, and limit=1 cuts the rest to one.
  auto rest = Hits("?after=" + std::to_string(firstId) + "&limit=1");
  ASSERT_EQ(rest["Hits"].size(), 1u);
  EXPECT_EQ(rest["Hits"][0]["Params"]["t"], "pageview");
}

TEST_F(CollectorTest, HitListIsForLoopbackOnlyAndOtherPathsAreUnknown) {
  EXPECT_EQ(Call("GET", "/collect/hits", false).Status, 403);
  EXPECT_EQ(Call("GET", "/other").Status, 404);
  EXPECT_EQ(Call("DELETE", "/collect").Status, 404);
  // A non-numeric after falls back to 0; no hit has been recorded in this test.
  EXPECT_EQ(Hits("?after=abc")["Hits"].size(), 0u);
}

}  // namespace
}  // namespace devCollect
