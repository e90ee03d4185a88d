/*
 * Speaks the VPN datagram protocol from the client side over one connected UDP socket. Packets are
 * encoded with kwVpnCommon and sealed with EncryptV3 under the link key. Each received datagram
 * lands in impl's buffer, is opened in place and is copied into an owned Reply. Receive runs the
 * io_context for one receive at a time, and ReceiveCmd and Auth loop over it; id_ and seq_ are the
 * only protocol state.
 */
#include "devserver/devVpnTesting/rawClient.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "zul/zulNet/zulNet.h"
#include "zul/zulRand/zulRand.h"

namespace devVpnTesting {

namespace asio = boost::asio;
using asio::ip::udp;

std::vector<uint8_t> SealPacket(const kwVpnCommon::VpnPacket& p, const zulCrypto::Key& key) {
  auto plain = kwVpnCommon::WriteVpnPacketToBytes(p);
  if (!plain) zulErr::Panic(plain.error());
  return zulCrypto::EncryptV3(key, *plain);
}

// Fails when the datagram does not open under key or does not decode, and Receive skips both
// kinds. Data and ErrorMessage are copied so the Reply outlives the buffer.
zulErr::Result<Reply> OpenReply(std::span<uint8_t> datagram, const zulCrypto::Key& key) {
  auto plain = zulCrypto::DecryptV3InPlace(key, datagram);
  if (!plain) return zulErr::Fail(plain.error());
  auto p = kwVpnCommon::ReadVpnPacketFromBytes(*plain);
  if (!p) return zulErr::Fail(p.error());
  Reply r;
  r.Cmd = p->Cmd;
  std::copy_n(p->ClientId.begin(), r.Id.size(), r.Id.begin());
  r.Seq = p->SendSequenceId;
  r.Data.assign(p->Data.begin(), p->Data.end());
  r.ErrorMessage = p->ErrorMessage;
  // NewClientId is copied only when it has exactly the id size; any other length leaves it all
  // zero.
  if (p->NewClientId.size() == r.NewClientId.size()) {
    std::copy_n(p->NewClientId.begin(), r.NewClientId.size(), r.NewClientId.begin());
  }
  return r;
}

struct RawClient::impl {
  zulCrypto::Key key{};
  asio::io_context io;
  udp::socket sock{io};
  udp::endpoint server;
  // 70000 bytes is more than the largest UDP payload over IPv4 (65507), so no datagram is cut
  // short.
  std::vector<uint8_t> buf = std::vector<uint8_t>(70000);
};

RawClient::RawClient(std::unique_ptr<impl> p) : impl_(std::move(p)) {
  // A fresh link has a random id from the crypto generator until Auth or SetId replaces it.
  zulRand::MustCryptoRandFill(id_);
}

RawClient::~RawClient() = default;

zulErr::Result<std::unique_ptr<RawClient>> RawClient::Dial(const std::string& server,
                                                           std::optional<zulCrypto::Key> key) {
  auto p = std::make_unique<impl>();
  p->key = key ? *key : kwVpnCommon::GetDefaultKey();
  auto hp = zulNet::SplitHostPort(server);
  if (!hp) return zulErr::Fail(hp.error());
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->Host, ec);
  if (ec || hp->Port == 0) return zulErr::Fail("bad address " + server);
  p->server = udp::endpoint(ip, hp->Port);
  p->sock.open(p->server.protocol(), ec);
  // Connecting fixes the peer, so send needs no endpoint and receives take only the server's
  // datagrams; a connected socket also reports a refused port to the next receive.
  if (!ec) p->sock.connect(p->server, ec);
  if (ec) return zulErr::Fail("dial " + server + ": " + ec.message());
  return std::unique_ptr<RawClient>(new RawClient(std::move(p)));
}

zulErr::Status RawClient::Send(kwVpnCommon::VpnPacket p) {
  if (p.ClientId.empty()) p.ClientId = id_;
  auto plain = kwVpnCommon::WriteVpnPacketToBytes(p);
  if (!plain) return zulErr::Fail(plain.error());
  return SendRaw(zulCrypto::EncryptV3(impl_->key, *plain));
}

zulErr::Status RawClient::SendRaw(std::span<const uint8_t> datagram) {
  boost::system::error_code ec;
  impl_->sock.send(asio::buffer(datagram.data(), datagram.size()), 0, ec);
  if (ec) return zulErr::Fail(zulNet::SocketError("write udp", ec));
  return {};
}

zulErr::Result<Reply> RawClient::Receive(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Each turn waits for one datagram against the same deadline. A receive error other than
  // refusal, or a datagram that does not open, is dropped and the loop waits again.
  for (;;) {
    boost::system::error_code got = asio::error::timed_out;
    size_t n = 0;
    impl_->io.restart();
    impl_->sock.async_receive(asio::buffer(impl_->buf),
                              [&](const boost::system::error_code& ec, size_t len) {
                                got = ec;
                                n = len;
                              });
    impl_->io.run_until(end);
    if (!impl_->io.stopped()) {
      // Time is up: the receive is cancelled and its handler runs once more.
      impl_->sock.cancel();
      impl_->io.restart();
      impl_->io.run();
      return zulErr::Fail(
          zulNet::SocketError("read udp", std::make_error_code(std::errc::timed_out)));
    }
    // A refusal means nothing answers at the server port, so it ends the wait at once instead of
    // running on to the deadline.
    if (got == asio::error::connection_refused) {
      return zulErr::Fail(zulNet::SocketError("read udp", got));
    }
    if (got) continue;
    auto r = OpenReply(std::span(impl_->buf).first(n), impl_->key);
    if (r) return r;
  }
}

zulErr::Result<Reply> RawClient::ReceiveCmd(uint8_t cmd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // The remaining time is recomputed each turn and clamped at zero, so a run of unwanted replies
    // cannot stretch the wait past limit.
    auto r = Receive(std::max(left, std::chrono::milliseconds(0)));
    if (!r || r->Cmd == cmd) return r;
  }
}

zulErr::Result<Reply> RawClient::Auth(const std::string& id, const std::string& sk) {
  kwVpnCommon::VpnPacket p;
  p.Cmd = kwVpnCommon::CmdAuth;
  p.Version = 1;
  p.Id = id;
  p.Sk = sk;
  ++seq_;  // an authentication takes a sequence id, though it does not carry it
  if (auto s = Send(p); !s) return zulErr::Fail(s.error());
  // Each Receive here gets its own default limit, so every skipped reply restarts the ten-second
  // wait.
  for (;;) {
    auto r = Receive();
    if (!r) return r;
    if (r->Cmd != kwVpnCommon::CmdNewClientId && r->Cmd != kwVpnCommon::CmdError) continue;
    if (r->Cmd == kwVpnCommon::CmdNewClientId) id_ = r->NewClientId;
    return r;
  }
}

zulErr::Status RawClient::SendData(std::span<const uint8_t> ipPacket) {
  kwVpnCommon::VpnPacket p;
  p.Cmd = kwVpnCommon::CmdData;
  // Pre-increment: the first data packet of a fresh client carries 1, or 2 after one Auth.
  p.SendSequenceId = ++seq_;
  p.Data = ipPacket;
  return Send(p);
}

zulErr::Status RawClient::SendKeepAlive(uint32_t seq) {
  kwVpnCommon::VpnPacket p;
  p.Cmd = kwVpnCommon::CmdKeepAlive;
  // The caller's seq is sent as given and seq_ is left alone, so keep-alives do not move the data
  // sequence.
  p.SendSequenceId = seq;
  return Send(p);
}

std::string RawClient::LocalAddr() const {
  boost::system::error_code ec;
  auto e = impl_->sock.local_endpoint(ec);
  return zulNet::JoinHostPort(e.address().to_string(), e.port());
}

}  // namespace devVpnTesting
