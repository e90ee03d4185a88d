#include "Velmar/kwVpn/kwVpnClient/encryptedUdpConn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "zul/zulNet/udpConn.h"

namespace kwVpnClient {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const zulCrypto::Key& keyA() {
  static const zulCrypto::Key k = zulCrypto::Get32PskFromString("transport test key A");
  return k;
}
const zulCrypto::Key& keyB() {
  static const zulCrypto::Key k = zulCrypto::Get32PskFromString("transport test key B");
  return k;
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

std::string text(const udp::endpoint& ep) {
  return zulNet::JoinHostPort(ep.address().to_string(), ep.port());
}

// The far side: a plain UDP socket on loopback, every wait bounded.
class Peer {
 public:
  Peer() : sock_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  std::string Addr() const { return text(sock_.local_endpoint()); }

  // One datagram and its sender, or nothing within `limit`.
  std::optional<std::pair<Bytes, udp::endpoint>> Recv(std::chrono::milliseconds limit = 3s) {
    Bytes buf(65536);
    udp::endpoint from;
    std::optional<size_t> got;
    sock_.async_receive_from(asio::buffer(buf), from, [&](boost::system::error_code ec, size_t n) {
      if (!ec) got = n;
    });
    io_.restart();
    io_.run_for(limit);
    if (!io_.stopped()) {
      sock_.cancel();
      io_.restart();
      io_.run();
    }
    if (!got) return std::nullopt;
    buf.resize(*got);
    return std::make_pair(std::move(buf), from);
  }

  void SendTo(std::span<const uint8_t> b, const udp::endpoint& to) {
    sock_.send_to(asio::buffer(b.data(), b.size()), to);
  }

  void Close() { sock_.close(); }

 private:
  asio::io_context io_;
  udp::socket sock_;
};

// An encrypted connection to a Peer, and the peer's view of the client's address
// (learnt from a first datagram).
class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = NewEncryptedUdpDialer(zulNet::NewUdpDialer(), keyA())("udp", peer.Addr());
    ASSERT_TRUE(c) << c.error().Message();
    conn = *c;
    ASSERT_TRUE(conn->Write(pattern(1, 0)));
    auto first = peer.Recv();
    ASSERT_TRUE(first);
    client = first->second;
  }
  void TearDown() override {
    if (conn) (void)conn->Close();
  }

  // The next datagram as the caller of Read sees it.
  zulErr::Result<Bytes> read(size_t cap = 4096) {
    Bytes buf(cap);
    auto n = conn->Read(buf);
    if (!n) return zulErr::Fail(n.error());
    buf.resize(*n);
    return buf;
  }

  Peer peer;
  zulNet::ConnPtr conn;
  udp::endpoint client;
};

TEST(EncryptedUdpDialer, OtherNetworksFailWithoutDialing) {
  for (std::string network : {"tcp", "udp4", "ip", ""}) {
    int calls = 0;
    auto inner = [&](std::string_view, std::string_view) -> zulErr::Result<zulNet::ConnPtr> {
      ++calls;
      return zulErr::Fail("should not be called");
    };
    auto r = NewEncryptedUdpDialer(inner, keyA())(network, "127.0.0.1:31004");
    ASSERT_FALSE(r) << network;
    EXPECT_EQ(r.error().Message(), "only support udp get " + network);
    EXPECT_EQ(calls, 0) << network;
  }
}

TEST(EncryptedUdpDialer, PassesArgumentsAndErrorsOfTheInnerDialer) {
  std::string gotNetwork, gotAddress;
  auto inner = [&](std::string_view n, std::string_view a) -> zulErr::Result<zulNet::ConnPtr> {
    gotNetwork = n;
    gotAddress = a;
    return zulErr::Fail("dial udp 10.9.9.9:31005: network is unreachable");
  };
  auto r = NewEncryptedUdpDialer(inner, keyA())("udp", "10.9.9.9:31005");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial udp 10.9.9.9:31005: network is unreachable");
  EXPECT_EQ(gotNetwork, "udp");
  EXPECT_EQ(gotAddress, "10.9.9.9:31005");
}

TEST_F(Transport, WriteSendsOneEnvelopePerDatagram) {
  const Bytes plain = pattern(100, 3);
  auto w = conn->Write(plain);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(*w, 100u);
  auto got = peer.Recv();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->first.size(), 120u);
  auto opened = zulCrypto::DecryptV3(keyA(), got->first);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, plain);
  // Each write draws a fresh IV: the same bytes never look the same twice.
  ASSERT_TRUE(conn->Write(plain));
  auto again = peer.Recv();
  ASSERT_TRUE(again);
  EXPECT_NE(again->first, got->first);
}

TEST_F(Transport, InPlaceFormsSealAndOpenWhereTheBytesLie) {
  // A 100-byte payload behind 16 bytes of room and before 4: the envelope is
  // built in the frame itself and still travels as 120 bytes.
  const Bytes plain = pattern(100, 5);
  Bytes frame(kEnvelopeHead + plain.size() + kEnvelopeTail, 0);
  std::copy(plain.begin(), plain.end(), frame.begin() + kEnvelopeHead);
  auto w = conn->WriteInPlace(frame, kEnvelopeHead, kEnvelopeTail);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(*w, 100u);
  auto got = peer.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, frame);  // what was sent is the frame, sealed in place
  auto opened = zulCrypto::DecryptV3(keyA(), got->first);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);

  // Without the room (here 3 bytes in front) the payload is sealed as Write does.
  Bytes tight(3 + plain.size() + kEnvelopeTail, 0);
  std::copy(plain.begin(), plain.end(), tight.begin() + 3);
  ASSERT_TRUE(conn->WriteInPlace(tight, 3, kEnvelopeTail));
  auto got2 = peer.Recv();
  ASSERT_TRUE(got2);
  EXPECT_EQ(got2->first.size(), 120u);
  EXPECT_EQ(*zulCrypto::DecryptV3(keyA(), got2->first), plain);

  // ReadInPlace hands back the plaintext where it was opened: behind the IV.
  peer.SendTo(zulCrypto::EncryptV3(keyA(), plain), client);
  Bytes buf(4096);
  auto view = conn->ReadInPlace(buf);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->data(), buf.data() + kEnvelopeHead);
  EXPECT_TRUE(std::ranges::equal(*view, plain));
  // and fails as Read does on a datagram that does not open.
  peer.SendTo(pattern(19, 9), client);
  auto bad = conn->ReadInPlace(buf);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "[zulCrypto.DecryptV3] input data too small");
}

TEST_F(Transport, AddressesAreThoseOfTheSocket) {
  EXPECT_EQ(conn->RemoteAddr(), peer.Addr());
  EXPECT_EQ(conn->LocalAddr(), text(client));
}

TEST_F(Transport, ReadOpensEnvelopesOfAnySize) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{1412}, size_t{4076}}) {
    const Bytes plain = pattern(n, static_cast<uint8_t>(n));
    peer.SendTo(zulCrypto::EncryptV3(keyA(), plain), client);
    auto r = read();
    ASSERT_TRUE(r) << n << ": " << r.error().Message();
    EXPECT_EQ(*r, plain) << n;
  }
}

TEST_F(Transport, DatagramThatDoesNotOpenFailsOneReadOnly) {
  const Bytes sealedUnderB = zulCrypto::EncryptV3(keyB(), pattern(40, 1));
  Bytes damaged = zulCrypto::EncryptV3(keyA(), pattern(40, 2));
  damaged.back() ^= 0x01;
  struct Case {
    const char* name;
    Bytes datagram;
    const char* error;
  } cases[] = {
      {"19 bytes", pattern(19, 9), "[zulCrypto.DecryptV3] input data too small"},
      {"17 bytes", pattern(17, 5), "[zulCrypto.DecryptV3] input data too small"},
      {"empty", {}, "[zulCrypto.DecryptV3] input data too small"},
      {"another key", sealedUnderB, "[zulCrypto.DecryptV3] magicCode not match"},
      {"damaged check value", damaged, "[zulCrypto.DecryptV3] magicCode not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.SendTo(c.datagram, client);
    const Bytes next = pattern(64, 77);
    peer.SendTo(zulCrypto::EncryptV3(keyA(), next), client);

    Bytes buf(4096, 0xEE);
    auto bad = conn->Read(buf);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), c.error);
    // The caller's buffer holds the datagram as received.
    EXPECT_TRUE(std::equal(c.datagram.begin(), c.datagram.end(), buf.begin()));

    auto good = read();
    ASSERT_TRUE(good) << good.error().Message();
    EXPECT_EQ(*good, next);
  }
}

// A batch read opens every datagram of the burst where it lies; one that does
// not open is left empty with Read's error, and the batch goes on. A batch
// written in place goes out as one envelope per payload, in order.
TEST_F(Transport, BatchesOpenAndSealEachDatagram) {
  struct Item {
    Bytes datagram;
    Bytes plain;        // what opens; unused for one that does not
    const char* error;  // of one that does not open, else null
  };
  const std::vector<Item> burst = {
      {zulCrypto::EncryptV3(keyA(), pattern(100, 1)), pattern(100, 1), nullptr},
      {zulCrypto::EncryptV3(keyB(), pattern(40, 2)),
       {},
       "[zulCrypto.DecryptV3] magicCode not match"},
      {zulCrypto::EncryptV3(keyA(), pattern(1400, 3)), pattern(1400, 3), nullptr},
      {pattern(19, 4), {}, "[zulCrypto.DecryptV3] input data too small"},
      {zulCrypto::EncryptV3(keyA(), pattern(1, 5)), pattern(1, 5), nullptr},
  };
  for (const auto& it : burst) peer.SendTo(it.datagram, client);
  std::this_thread::sleep_for(50ms);  // the whole burst has arrived
  std::vector<Bytes> store(8, Bytes(4096));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<zulErr::Error> unopened;
  auto n = conn->ReadMany(bufs, &unopened);
  ASSERT_TRUE(n) << n.error().Message();
  ASSERT_EQ(*n, burst.size());
  std::vector<std::string> errors;
  for (size_t i = 0; i < burst.size(); ++i) {
    if (burst[i].error) {
      EXPECT_TRUE(bufs[i].empty()) << i;
      errors.push_back(burst[i].error);
      continue;
    }
    EXPECT_EQ(Bytes(bufs[i].begin(), bufs[i].end()), burst[i].plain) << i;
    // Opened where it lies: behind the IV in the caller's buffer.
    EXPECT_EQ(bufs[i].data(), store[i].data() + kEnvelopeHead) << i;
  }
  ASSERT_EQ(unopened.size(), errors.size());
  for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(unopened[i].Message(), errors[i]);

  // Written in place: each frame's payload sealed in its room, one datagram each.
  std::vector<Bytes> frames;
  for (size_t i = 0; i < 10; ++i) {
    Bytes f(kEnvelopeHead + 2, 0xee);
    const Bytes body = pattern(50 + i * 100, static_cast<uint8_t>(i));
    f.insert(f.end(), body.begin(), body.end());
    f.insert(f.end(), kEnvelopeTail, 0xee);
    frames.push_back(std::move(f));
  }
  std::vector<std::span<uint8_t>> views(frames.begin(), frames.end());
  auto w = conn->WriteManyInPlace(views, kEnvelopeHead + 2, kEnvelopeTail);
  ASSERT_TRUE(w) << w.error().Message();
  for (size_t i = 0; i < frames.size(); ++i) {
    auto got = peer.Recv();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->first.size(), 50 + i * 100 + zulCrypto::kV3Overhead) << i;
    auto plain = zulCrypto::DecryptV3(keyA(), got->first);
    ASSERT_TRUE(plain) << i;
    EXPECT_EQ(*plain, pattern(50 + i * 100, static_cast<uint8_t>(i))) << i;
  }
}

TEST_F(Transport, ReadDeadlineIsTheInnerConnectionsTimeout) {
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn->SetReadDeadline(start + 150ms));
  auto r = read();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "read udp " + conn->LocalAddr() + "->" + conn->RemoteAddr() + ": i/o timeout");
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3s);

  // A deadline already past fails at once; clearing it lets reads wait again.
  ASSERT_TRUE(conn->SetDeadline(std::chrono::steady_clock::now() - 1s));
  auto past = read();
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().Message().find("i/o timeout"), std::string::npos);
  auto w = conn->Write(pattern(5, 5));
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Message().find("i/o timeout"), std::string::npos);

  ASSERT_TRUE(conn->SetDeadline(zulNet::kNoDeadline));
  peer.SendTo(zulCrypto::EncryptV3(keyA(), pattern(10, 10)), client);
  auto ok = read();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, pattern(10, 10));
}

TEST_F(Transport, CloseWakesABlockedReader) {
  std::atomic<bool> done{false};
  zulErr::Result<Bytes> result = Bytes{};
  std::thread reader([&] {
    result = read();
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(conn->Close());
  reader.join();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Message().find("use of closed network connection"), std::string::npos)
      << result.error().Message();

  auto w = conn->Write(pattern(3, 3));
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Message().find("use of closed network connection"), std::string::npos);
  EXPECT_FALSE(conn->Close());  // a second close reports the closed connection
  conn.reset();
}

TEST_F(Transport, OneReaderAndSeveralWritersAtOnce) {
  // The peer echoes every datagram; two writers and one reader share the connection.
  constexpr int kPerWriter = 150;
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop) {
      auto d = peer.Recv(50ms);
      if (d) peer.SendTo(d->first, d->second);
    }
  });
  std::vector<int> seen(2 * kPerWriter, 0);
  std::atomic<int> sent{0}, received{0};
  std::thread reader([&] {
    for (int i = 0; i < 2 * kPerWriter; ++i) {
      auto r = read();
      if (!r || r->size() != 200) return;
      ++received;
      int id = (*r)[0] | ((*r)[1] << 8);
      if (id < 2 * kPerWriter && *r == [&] {
            Bytes b = pattern(200, static_cast<uint8_t>(id));
            b[0] = static_cast<uint8_t>(id);
            b[1] = static_cast<uint8_t>(id >> 8);
            return b;
          }())
        ++seen[id];
    }
  });
  ASSERT_TRUE(conn->SetReadDeadline(std::chrono::steady_clock::now() + 20s));
  auto writer = [&](int base) {
    for (int i = base; i < base + kPerWriter; ++i) {
      Bytes b = pattern(200, static_cast<uint8_t>(i));
      b[0] = static_cast<uint8_t>(i);
      b[1] = static_cast<uint8_t>(i >> 8);
      // At most 16 datagrams in flight, so that a slow echo (under wine) never
      // overflows a socket buffer: this test is about sharing the connection.
      for (int w = 0; w < 10000 && sent - received >= 16; ++w) std::this_thread::sleep_for(1ms);
      ++sent;
      ASSERT_TRUE(conn->Write(b));
    }
  };
  std::thread w1(writer, 0), w2(writer, kPerWriter);
  w1.join();
  w2.join();
  reader.join();
  stop = true;
  echo.join();
  for (int i = 0; i < 2 * kPerWriter; ++i) EXPECT_EQ(seen[i], 1) << i;
}

}  // namespace
}  // namespace kwVpnClient
