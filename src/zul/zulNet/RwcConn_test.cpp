/*
 * Checks that RwcOverConn passes reads, writes, addresses and deadlines through to the wrapped
 * connection, and that concurrent Close calls run the closer only once.
 */
#include "zul/zulNet/RwcConn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Answers every call with a text naming it.
class namingConn : public zulNet::Conn {
 public:
  std::atomic<int> closes{0};
  // Each method returns a distinct result (size + 1, size + 2, fixed texts), so the test can tell
  // which inner method was reached.
  zulErr::Result<size_t> Read(std::span<uint8_t> buf) override { return buf.size() + 1; }
  zulErr::Result<size_t> Write(std::span<const uint8_t> buf) override { return buf.size() + 2; }
  zulErr::Status Close() override {
    ++closes;
    // Fails so that a passed-through inner result would show; the closer below discards it.
    return zulErr::Fail("inner close");
  }
  std::string LocalAddr() const override { return "10.0.0.1:1"; }
  std::string RemoteAddr() const override { return "1.2.3.4:31004"; }
  zulErr::Status SetDeadline(zulNet::Deadline) override { return zulErr::Fail("deadline"); }
  zulErr::Status SetReadDeadline(zulNet::Deadline) override {
    return zulErr::Fail("read deadline");
  }
  zulErr::Status SetWriteDeadline(zulNet::Deadline) override {
    return zulErr::Fail("write deadline");
  }
};

TEST(RwcOverConn, ReadsAndWritesGoToTheConnectionAndTheCloserRunsOnce) {
  auto inner = std::make_shared<namingConn>();
  std::atomic<int> closerRuns{0};
  zulNet::RwcOverConn c(inner, [&]() -> zulErr::Status {
    ++closerRuns;
    (void)inner->Close();
    // The sleep keeps the closer running while the other threads call Close, so they wait in
    // call_once instead of finding it already done.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // others arrive meanwhile
    return {};
  });
  uint8_t buf[4] = {};
  EXPECT_EQ(*c.Read(buf), 5u);
  EXPECT_EQ(*c.Write(buf), 6u);
  EXPECT_EQ(c.RemoteAddr(), "1.2.3.4:31004");
  EXPECT_EQ(c.LocalAddr(), "10.0.0.1:1");
  EXPECT_EQ(c.SetDeadline({}).error().Message(), "deadline");
  EXPECT_EQ(c.SetReadDeadline({}).error().Message(), "read deadline");
  EXPECT_EQ(c.SetWriteDeadline({}).error().Message(), "write deadline");
  EXPECT_EQ(c.GetUnderlyingConn(), inner);

  std::vector<std::thread> closers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) closers.emplace_back([&] { ok += c.Close().has_value(); });
  for (auto& t : closers) t.join();
  // A fifth call, made after the closer has run, also succeeds.
  EXPECT_TRUE(c.Close());
  EXPECT_EQ(closerRuns, 1);
  // The wrapper reaches the inner connection's Close only through the closer.
  EXPECT_EQ(inner->closes, 1);
  EXPECT_EQ(ok, 4);
}

}  // namespace
