#include "Velmar/kwVpn/kwVpnPacket/tcpDirectOutMethodObject.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "Velmar/kwVpn/kwVpnPacket/packetIp.h"
#include "Velmar/kwVpn/kwVpnPacket/packetTcp.h"
#include "Velmar/kwVpn/kwVpnPacket/relayTestSegments.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulTesting/zulTesting.h"

namespace {

using namespace kwVpnPacket;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr auto kWait = 5s;  // bound of every wait; a pass takes milliseconds

// The remote end of one outgoing connection: the test pushes what the remote
// sends and reads what the relay wrote.
class FakeConn : public zulNet::Conn {
 public:
  zulErr::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    ++reads_;  // counted when the read starts
    cv_.wait(lock, [&] { return closed_ || eof_ || failRead_ || !in_.empty(); });
    if (closed_) return zulErr::Fail("read tcp: use of closed network connection");
    if (in_.empty() && failRead_) return zulErr::Fail("read tcp: connection reset by peer");
    if (in_.empty()) return zulErr::Fail("EOF");
    size_t n = std::min(buf.size(), in_.front().size());
    std::copy_n(in_.front().begin(), n, buf.begin());
    in_.front().erase(in_.front().begin(), in_.front().begin() + static_cast<ptrdiff_t>(n));
    if (in_.front().empty()) in_.pop_front();
    return n;
  }
  zulErr::Result<size_t> Write(std::span<const uint8_t> buf) override {
    std::lock_guard lock(mu_);
    if (closed_) return zulErr::Fail("write tcp: use of closed network connection");
    if (failWrite_) return zulErr::Fail("write tcp: broken pipe");
    written_.insert(written_.end(), buf.begin(), buf.end());
    cv_.notify_all();
    return buf.size();
  }
  zulErr::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "1.2.3.4:443"; }
  zulErr::Status SetDeadline(zulNet::Deadline) override { return {}; }
  zulErr::Status SetReadDeadline(zulNet::Deadline) override { return {}; }
  zulErr::Status SetWriteDeadline(zulNet::Deadline) override { return {}; }

  // Remote side.
  void Send(Bytes b) {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(b));
    cv_.notify_all();
  }
  void SendEOF() {
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }
  void FailReads() {
    std::lock_guard lock(mu_);
    failRead_ = true;
    cv_.notify_all();
  }
  void FailWrites() {
    std::lock_guard lock(mu_);
    failWrite_ = true;
  }
  std::string Written() {
    std::lock_guard lock(mu_);
    return std::string(written_.begin(), written_.end());
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  bool WaitWritten(const std::string& s) {
    return zulTesting::WaitUntil([&] { return Written() == s; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> in_;
  Bytes written_;
  bool closed_ = false, eof_ = false, failRead_ = false, failWrite_ = false;
  int reads_ = 0;
};

// Dials succeed with a FakeConn, fail with "connection refused", or wait until
// the test lets them go.
// Shared with the dial function, so a reader task still inside a dial never
// outlives it.
class FakeDialer : public std::enable_shared_from_this<FakeDialer> {
 public:
  enum class Mode { Succeed, Refuse, Hold };
  explicit FakeDialer(Mode m = Mode::Succeed) : mode_(m) {}

  zulNet::Dialer Dialer() {
    return [self = shared_from_this()](std::string_view network, std::string_view address) {
      return self->dial(network, address);
    };
  }
  zulErr::Result<zulNet::ConnPtr> dial(std::string_view network, std::string_view address) {
    std::unique_lock lock(mu_);
    dials_.push_back(std::string(network) + " " + std::string(address));
    cv_.notify_all();
    cv_.wait(lock, [&] { return mode_ != Mode::Hold; });
    if (mode_ == Mode::Refuse)
      return zulErr::Fail("dial tcp " + std::string(address) + ": connect: connection refused");
    auto c = std::make_shared<FakeConn>();
    conns_.push_back(c);
    cv_.notify_all();
    return c;
  }
  void Let(Mode m) {
    std::lock_guard lock(mu_);
    mode_ = m;
    cv_.notify_all();
  }
  std::vector<std::string> Dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }
  // The i-th connection made (waits for it).
  std::shared_ptr<FakeConn> Conn(size_t i = 0) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] { return conns_.size() > i; })) return nullptr;
    return conns_[i];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_;
  std::vector<std::string> dials_;
  std::vector<std::shared_ptr<FakeConn>> conns_;
};

// One local application at 10.0.0.2:51000 talking to 1.2.3.4:443 through the
// relay; segments the relay writes are collected.
class Relay : public ::testing::Test {
 protected:
  void Start(FakeDialer::Mode mode = FakeDialer::Mode::Succeed) {
    dialer = std::make_shared<FakeDialer>(mode);
    relay = RunTcpDirectOutMethod(dialer->Dialer(), readers);
    relay->SetWriteToTunCallback([this](Bytes b) {
      std::lock_guard lock(mu_);
      out_.push_back(std::move(b));
      cv_.notify_all();
    });
  }
  void TearDown() override {
    if (dialer) dialer->Let(FakeDialer::Mode::Refuse);  // no dial stays held
    relay.reset();
    readers.Wait();
  }

  // A segment from the local side.
  void Local(uint32_t seq, uint32_t ack, uint8_t flags, const std::string& body = "",
             const ConnAddrTcpUdp& flow = kFlow) {
    relay->ReadFromTun(test::LocalSegment(flow, seq, ack, flags, test::BytesOf(body)));
  }

  // The next segment the relay wrote (fails the test after kWait).
  IpPacket Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] { return !out_.empty(); })) {
      ADD_FAILURE() << "no segment from the relay";
      return NewOwnedIpPacket(Bytes(40, 0));
    }
    Bytes b = std::move(out_.front());
    out_.pop_front();
    return NewOwnedIpPacket(std::move(b));
  }
  // True when nothing arrives for a short while.
  bool Quiet(std::chrono::milliseconds d = 50ms) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [&] { return !out_.empty(); });
  }

  // A well-formed relay segment of our flow, seen from the remote side.
  void ExpectSegment(const IpPacket& p, uint8_t flags, uint32_t seq, uint32_t ack,
                     size_t bodyLen = 0) {
    test::ExpectRelaySegment(p, kFlow, flags, seq, ack, bodyLen);
  }

  // The i-th outgoing connection once the relay has taken it: its reader
  // reads, so the connect result is queued before any later packet.
  std::shared_ptr<FakeConn> Connected(size_t i = 0) {
    auto c = dialer->Conn(i);
    if (c && !zulTesting::WaitUntil([&] { return c->Reads() >= 1; })) return nullptr;
    return c;
  }

  // SYN, SYN/ACK, ACK; returns the relay's initial sequence number. The local
  // side's next sequence number is kIsn + 1.
  uint32_t Handshake() {
    Local(kIsn, 0, kTcpSyn);
    auto synAck = Next();
    uint32_t isn = synAck.TcpGetSequenceNumber();
    ExpectSegment(synAck, kTcpSyn | kTcpAck, isn, kIsn + 1);
    Local(kIsn + 1, isn + 1, kTcpAck);
    // A segment after a gap is only acknowledged: its answer shows that the
    // ACK before it has been handled (so it cannot pass for a later duplicate).
    Local(kIsn + 1000, isn + 1, kTcpAck, "probe");
    ExpectSegment(Next(), kTcpAck, isn + 1, kIsn + 1);
    return isn;
  }

  static constexpr uint32_t kIsn = 0xfffffff0;  // wraps during the tests
  static inline const ConnAddrTcpUdp kFlow{{10, 0, 0, 2}, 51000, {1, 2, 3, 4}, 443};

  zulTask::TaskGroup readers;
  std::shared_ptr<FakeDialer> dialer;
  std::shared_ptr<TunEventOnTunProcessor> relay;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> out_;
};

TEST_F(Relay, SynGetsSynAckAndTheDialGoesToTheDestination) {
  Start();
  uint32_t isn = Handshake();
  EXPECT_TRUE(Quiet()) << "the ACK of the handshake is not answered";
  ASSERT_NE(dialer->Conn(), nullptr);
  EXPECT_EQ(dialer->Dials(), std::vector<std::string>{"tcp 1.2.3.4:443"});
  // A repeated SYN is answered with the same SYN/ACK, and data still starts
  // right after the initial number.
  Local(kIsn, 0, kTcpSyn);
  ExpectSegment(Next(), kTcpSyn | kTcpAck, isn, kIsn + 1);
  auto conn = Connected();
  ASSERT_NE(conn, nullptr);
  conn->Send(Bytes(10, 'd'));
  ExpectSegment(Next(), kTcpAck, isn + 1, kIsn + 1, 10);
  EXPECT_EQ(dialer->Dials().size(), 1u);
}

TEST_F(Relay, DataBeforeTheConnectIsAcknowledgedAndDeliveredInOrder) {
  Start(FakeDialer::Mode::Hold);
  uint32_t isn = Handshake();
  Local(kIsn + 1, isn + 1, kTcpAck, "hello");
  ExpectSegment(Next(), kTcpAck, isn + 1, kIsn + 6);
  Local(kIsn + 6, isn + 1, kTcpAck, " big");
  ExpectSegment(Next(), kTcpAck, isn + 1, kIsn + 10);
  dialer->Let(FakeDialer::Mode::Succeed);
  auto conn = Connected();
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(conn->WaitWritten("hello big"));
  Local(kIsn + 10, isn + 1, kTcpAck, " world");
  ExpectSegment(Next(), kTcpAck, isn + 1, kIsn + 16);
  EXPECT_TRUE(conn->WaitWritten("hello big world"));
}

TEST_F(Relay, RetransmittedBytesAreWrittenOnceAndGapsAreNotFilled) {
  Start();
  uint32_t isn = Handshake();
  auto conn = Connected();
  ASSERT_NE(conn, nullptr);
  // Every answer below comes after the write it follows, so Written() is final.
  Local(kIsn + 1, isn + 1, kTcpAck, "abc");
  ExpectSegment(Next(), kTcpAck, isn + 1, kIsn + 4);
  Local(kIsn + 1, isn + 1, kTcpAck, "abc");  // sent again
  ExpectSegment(Next(), kTcpAck, isn + 1, kIsn + 4);
  EXPECT_EQ(conn->Written(), "abc");
  Local(kIsn + 10, isn + 1, kTcpAck, "zzz");  // after a gap
  ExpectSegment(Next(), kTcpAck, isn + 1, kIsn + 4);
  EXPECT_EQ(conn->Written(), "abc");
  Local(kIsn + 2, isn + 1, kTcpAck, "bcde");  // partly new
  ExpectSegment(Next(), kTcpAck, isn + 1, kIsn + 6);
  EXPECT_EQ(conn->Written(), "abcde");
  Local(kIsn + 6, isn + 1, kTcpAck | kTcpFin);
  ExpectSegment(Next(), kTcpFin | kTcpAck, isn + 1, kIsn + 7);
}

TEST_F(Relay, RefusedConnectGivesResetAfterTheSynAck) {
  zulTesting::LogCapture logs;
  Start(FakeDialer::Mode::Hold);
  uint32_t isn = Handshake();
  dialer->Let(FakeDialer::Mode::Refuse);
  ExpectSegment(Next(), kTcpRst, isn + 1, 0);
  EXPECT_TRUE(logs.WaitFor("[tcpDirectOutMethodObject] connect fail,send a RST packet back."));
  // The connection is gone: a later segment is reset with its own ack number.
  Local(kIsn + 1, isn + 1, kTcpAck, "x");
  ExpectSegment(Next(), kTcpRst, isn + 1, 0);
}

TEST_F(Relay, RemoteDataIsPacedByTheLocalAcknowledgments) {
  Start();
  uint32_t isn = Handshake();
  auto conn = Connected();
  ASSERT_NE(conn, nullptr);
  conn->Send(Bytes(32768, 'a'));
  auto first = Next();
  ExpectSegment(first, kTcpAck, isn + 1, kIsn + 1, 32768);
  // The whole block went out, so the reader reads on.
  EXPECT_TRUE(zulTesting::WaitUntil([&] { return conn->Reads() >= 2; }));
  Bytes second(7232);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i);
  conn->Send(second);
  EXPECT_TRUE(Quiet()) << "a second segment went out before the first was acknowledged";
  // Local data meanwhile is acknowledged with the next unsent number: the
  // local side has passed the outstanding segment's start already.
  Local(kIsn + 1, isn + 1, kTcpAck, "req");
  ExpectSegment(Next(), kTcpAck, isn + 1 + 32768, kIsn + 4);
  // A duplicate acknowledgment sends the outstanding segment again.
  Local(kIsn + 4, isn + 1, kTcpAck);
  ExpectSegment(Next(), kTcpAck, isn + 1, kIsn + 4, 32768);
  Local(kIsn + 4, isn + 1 + 32768, kTcpAck);
  auto p = Next();
  ExpectSegment(p, kTcpAck, isn + 1 + 32768, kIsn + 4, 7232);
  auto body = p.TcpGetBody();
  EXPECT_TRUE(std::equal(body.begin(), body.end(), second.begin(), second.end()));
  EXPECT_TRUE(zulTesting::WaitUntil([&] { return conn->Reads() >= 3; })) << "reader released again";
  // An old acknowledgment changes nothing.
  Local(kIsn + 4, isn + 1, kTcpAck);
  EXPECT_TRUE(Quiet());
}

TEST_F(Relay, LargeRemoteBlocksGoOutInSegmentsOfAtMost32768) {
  Start();
  uint32_t isn = Handshake();
  auto conn = Connected();
  ASSERT_NE(conn, nullptr);
  // A read of 32,768 that the reader hands over while 10,000 bytes are still
  // unacknowledged makes a 42,768-byte buffer: one full segment, then the rest.
  conn->Send(Bytes(10000, 'a'));
  ExpectSegment(Next(), kTcpAck, isn + 1, kIsn + 1, 10000);
  conn->Send(Bytes(32768, 'b'));
  EXPECT_TRUE(zulTesting::WaitUntil([&] { return conn->Reads() >= 2; }));
  EXPECT_TRUE(Quiet());
  Local(kIsn + 1, isn + 1 + 4000, kTcpAck);  // part of the segment
  ExpectSegment(Next(), kTcpAck, isn + 1 + 4000, kIsn + 1, 32768);
  Local(kIsn + 1, isn + 1 + 4000 + 32768, kTcpAck);
  ExpectSegment(Next(), kTcpAck, isn + 1 + 36768, kIsn + 1, 6000);
}

TEST_F(Relay, AcknowledgmentBeyondTheDataResets) {
  zulTesting::LogCapture logs;
  Start();
  uint32_t isn = Handshake();
  auto conn = Connected();
  ASSERT_NE(conn, nullptr);
  conn->Send(Bytes(100, 'a'));
  ExpectSegment(Next(), kTcpAck, isn + 1, kIsn + 1, 100);
  Local(kIsn + 1, isn + 1 + 101, kTcpAck);
  ExpectSegment(Next(), kTcpRst, isn + 101, 0);  // after the data in flight
  EXPECT_TRUE(logs.WaitFor("[tunReadAckProcess] reduceSize too big\",101,100,"));
  EXPECT_TRUE(zulTesting::WaitUntil([&] { return conn->Closed(); }));
}

TEST_F(Relay, RemoteEndOfStreamThenLocalFinCloses) {
  Start();
  uint32_t isn = Handshake();
  auto conn = Connected();
  ASSERT_NE(conn, nullptr);
  conn->SendEOF();
  ExpectSegment(Next(), kTcpFin | kTcpAck, isn + 1, kIsn + 1);
  Local(kIsn + 1, isn + 2, kTcpAck);  // acknowledges the FIN
  EXPECT_TRUE(Quiet());
  Local(kIsn + 1, isn + 2, kTcpAck | kTcpFin);
  ExpectSegment(Next(), kTcpAck, isn + 2, kIsn + 2);
  EXPECT_TRUE(zulTesting::WaitUntil([&] { return conn->Closed(); }));
  Local(kIsn + 2, isn + 2, kTcpAck);
  ExpectSegment(Next(), kTcpRst, isn + 2, 0);
}

TEST_F(Relay, RemoteEndOfStreamWaitsForTheLastDataToBeAcknowledged) {
  Start();
  uint32_t isn = Handshake();
  auto conn = Connected();
  ASSERT_NE(conn, nullptr);
  conn->Send(Bytes(500, 'z'));
  ExpectSegment(Next(), kTcpAck, isn + 1, kIsn + 1, 500);
  conn->SendEOF();
  EXPECT_TRUE(Quiet());
  Local(kIsn + 1, isn + 501, kTcpAck);
  ExpectSegment(Next(), kTcpFin | kTcpAck, isn + 501, kIsn + 1);
}

TEST_F(Relay, LocalFinFirstClosesOnTheLastAck) {
  Start();
  uint32_t isn = Handshake();
  auto conn = Connected();
  ASSERT_NE(conn, nullptr);
  Local(kIsn + 1, isn + 1, kTcpAck | kTcpFin);
  // The relay's FIN does not advance its number.
  ExpectSegment(Next(), kTcpFin | kTcpAck, isn + 1, kIsn + 2);
  EXPECT_FALSE(conn->Closed());
  Local(kIsn + 2, isn + 2, kTcpAck);
  EXPECT_TRUE(zulTesting::WaitUntil([&] { return conn->Closed(); }));
  EXPECT_TRUE(Quiet());
}

TEST_F(Relay, FinCarryingPayloadDeliversThePayloadFirst) {
  Start();
  uint32_t isn = Handshake();
  auto conn = Connected();
  ASSERT_NE(conn, nullptr);
  Local(kIsn + 1, isn + 1, kTcpAck | kTcpFin, "bye");
  ExpectSegment(Next(), kTcpFin | kTcpAck, isn + 1, kIsn + 5);
  EXPECT_TRUE(conn->WaitWritten("bye"));
}

TEST_F(Relay, UnexpectedFinResets) {
  zulTesting::LogCapture logs;
  Start();
  uint32_t isn = Handshake();
  Local(kIsn + 1, isn + 1, kTcpAck | kTcpFin);
  ExpectSegment(Next(), kTcpFin | kTcpAck, isn + 1, kIsn + 2);
  Local(kIsn + 2, 0, kTcpFin);  // a further FIN, without ACK, in state 1
  ExpectSegment(Next(), kTcpRst, isn + 1, 0);
  EXPECT_TRUE(logs.WaitFor("receive a FIN packet,conn.tcpCloseStatus %d not expect\",1]"));
}

TEST_F(Relay, LocalResetEndsTheConnectionOnly) {
  Start();
  uint32_t isn = Handshake();
  auto conn = Connected();
  ASSERT_NE(conn, nullptr);
  // A second flow stays untouched.
  ConnAddrTcpUdp other{{10, 0, 0, 2}, 51001, {1, 2, 3, 4}, 443};
  Local(100, 0, kTcpSyn, "", other);
  auto synAck = Next();
  ASSERT_TRUE(synAck.TcpHasSynFlag());
  auto otherConn = Connected(1);
  ASSERT_NE(otherConn, nullptr);

  Local(kIsn + 1, isn + 1, kTcpRst | kTcpAck);
  EXPECT_TRUE(zulTesting::WaitUntil([&] { return conn->Closed(); }));
  EXPECT_TRUE(Quiet()) << "a reset is not answered";
  Local(101, synAck.TcpGetSequenceNumber() + 1, kTcpAck, "still here", other);
  EXPECT_TRUE(Next().TcpHasAckFlag());
  EXPECT_TRUE(otherConn->WaitWritten("still here"));
  EXPECT_FALSE(otherConn->Closed());
}

TEST_F(Relay, SameFlowAfterAResetGetsAFreshConnection) {
  Start();
  uint32_t isn = Handshake();
  auto first = Connected();
  ASSERT_NE(first, nullptr);
  Local(kIsn + 1, isn + 1, kTcpRst);
  // The old reader's end comes in after the new SYN or before it: either way
  // it must not remove the new connection.
  Local(kIsn, 0, kTcpSyn);
  auto synAck = Next();
  ASSERT_TRUE(synAck.TcpHasSynFlag());
  auto second = Connected(1);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(zulTesting::WaitUntil([&] { return first->Closed() && first->Reads() >= 1; }));
  std::this_thread::sleep_for(20ms);
  Local(kIsn + 1, synAck.TcpGetSequenceNumber() + 1, kTcpAck, "again");
  ExpectSegment(Next(), kTcpAck, synAck.TcpGetSequenceNumber() + 1, kIsn + 6);
  EXPECT_TRUE(second->WaitWritten("again"));
}

TEST_F(Relay, UnknownFlowWithoutSynIsReset) {
  zulTesting::LogCapture logs;
  Start();
  Local(7, 0x12345678, kTcpAck, "stray");
  ExpectSegment(Next(), kTcpRst, 0x12345678, 0);
  EXPECT_TRUE(logs.WaitFor("can not find conn and receive a syn packet,send a RST packet back."));
  Local(7, 0x12345678, kTcpRst);
  EXPECT_TRUE(Quiet()) << "a reset is never answered with a reset";
  EXPECT_TRUE(dialer->Dials().empty());
}

TEST_F(Relay, PacketsThatAreNotTcpAreDropped) {
  zulTesting::LogCapture logs;
  Start();
  relay->ReadFromTun(Bytes(19, 0x45));
  EXPECT_TRUE(
      logs.WaitFor("[\"[tcpDirectOutMethodObject] NewIpPacketFromBuf\",\"[checkIPv4Packet]"));
  Bytes udp(28, 0);
  udp[0] = 0x45;
  udp[9] = 17;
  udp[25] = 8;
  relay->ReadFromTun(udp);
  Bytes v6(60, 0);
  v6[0] = 0x60;
  v6[9] = 6;
  relay->ReadFromTun(v6);
  EXPECT_TRUE(zulTesting::WaitUntil([&] { return logs.Count("!ipPacket.IsTcp()") == 2; }));
  EXPECT_TRUE(Quiet());
}

TEST_F(Relay, RemoteWriteFailureResetsWithThePacketsAck) {
  zulTesting::LogCapture logs;
  Start();
  uint32_t isn = Handshake();
  auto conn = Connected();
  ASSERT_NE(conn, nullptr);
  conn->FailWrites();
  Local(kIsn + 1, isn + 1, kTcpAck, "data");
  ExpectSegment(Next(), kTcpRst, isn + 1, 0);
  EXPECT_TRUE(
      logs.WaitFor("[tcpDirectOutMethodObject] conn.conn.Write fail\",\"write tcp: broken"));
  EXPECT_TRUE(zulTesting::WaitUntil([&] { return conn->Closed(); }));
}

TEST_F(Relay, RemoteReadErrorEndsTheConnectionWithoutASegment) {
  zulTesting::LogCapture logs;
  Start();
  uint32_t isn = Handshake();
  auto conn = Connected();
  ASSERT_NE(conn, nullptr);
  conn->FailReads();
  EXPECT_TRUE(
      logs.WaitFor("[tcpDirectOutMethodObject.goUdpConn.Read] fail\",\"read tcp: connection"));
  EXPECT_TRUE(zulTesting::WaitUntil([&] { return conn->Closed(); }));
  EXPECT_TRUE(Quiet());
  Local(kIsn + 1, isn + 1, kTcpAck, "late");
  ExpectSegment(Next(), kTcpRst, isn + 1, 0);
}

TEST_F(Relay, CloseEndsEveryConnectionAndNoReaderIsLeftWaiting) {
  Start();
  uint32_t isn = Handshake();
  auto conn = Connected();
  ASSERT_NE(conn, nullptr);
  conn->Send(Bytes(32768, 'a'));
  ExpectSegment(Next(), kTcpAck, isn + 1, kIsn + 1, 32768);
  conn->Send(Bytes(10, 'b'));  // this reader now waits for its release
  // A second flow whose dial is still under way.
  dialer->Let(FakeDialer::Mode::Hold);
  ConnAddrTcpUdp other{{10, 0, 0, 2}, 51002, {1, 2, 3, 4}, 443};
  Local(5, 0, kTcpSyn, "", other);
  EXPECT_TRUE(Next().TcpHasSynFlag());
  ASSERT_TRUE(zulTesting::WaitUntil([&] { return dialer->Dials().size() == 2; }));

  relay->CloseFromTun();
  relay->CloseFromTun();  // once only
  EXPECT_TRUE(zulTesting::WaitUntil([&] { return conn->Closed(); }));
  relay->ReadFromTun(Bytes(40, 0));  // dropped at once, does not wait
  auto start = std::chrono::steady_clock::now();
  relay.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The held dial now succeeds: nobody takes its connection, which is closed.
  dialer->Let(FakeDialer::Mode::Succeed);
  auto late = dialer->Conn(1);
  ASSERT_NE(late, nullptr);
  EXPECT_TRUE(zulTesting::WaitUntil([&] { return late->Closed(); }));
  EXPECT_TRUE(Quiet());
}

TEST_F(Relay, DebugLevelTwoLogsTheHandshake) {
  zulTesting::LogCapture logs;
  int old = kwVpnCommon::DebugLevel.exchange(2);
  Start();
  Handshake();
  EXPECT_TRUE(
      logs.WaitFor("[\"[tcpDirectOutMethodObject] receive SYN\",\"ipv4 tcp 10.0.0.2:51000"));
  EXPECT_TRUE(logs.WaitFor("{\"Cat\":\"vpnPacketDebug\""));
  EXPECT_TRUE(logs.WaitFor("receive a SYN packet,send a SYN/ACK packet back."));
  kwVpnCommon::DebugLevel = old;
}

}  // namespace
