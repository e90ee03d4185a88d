// A bare client of the VPN datagram protocol for tests: one UDP socket to one
// server, packets encoded and sealed as the tunnel client does, replies
// opened and decoded into owned values. It keeps the link's client id and its
// sequence counter and nothing else; every step is the test's to take.
//
// Not thread-safe: one test thread drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Velmar/kwVpn/kwVpnCommon/protocol.h"
#include "devserver/devVpnCore/vpnCore.h"
#include "zul/zulCrypto/zulCrypto.h"
#include "zul/zulErr/zulErr.h"

namespace devVpnTesting {

// One datagram from the server, decoded (fields the command carries).
struct Reply {
  uint8_t Cmd = 0;
  devVpnCore::ClientId Id{};
  uint32_t Seq = 0;
  std::vector<uint8_t> Data;
  std::string ErrorMessage;
  devVpnCore::ClientId NewClientId{};
};

// The envelope of one packet (the plaintext encoded, sealed under key).
std::vector<uint8_t> SealPacket(const kwVpnCommon::VpnPacket& p, const zulCrypto::Key& key);
// Opens and decodes one datagram (its bytes are opened in place).
zulErr::Result<Reply> OpenReply(std::span<uint8_t> datagram, const zulCrypto::Key& key);

class RawClient {
 public:
  // A socket towards "ip:port" (an IPv4 server). The tunnel key when absent.
  static zulErr::Result<std::unique_ptr<RawClient>> Dial(const std::string& server,
                                                         std::optional<zulCrypto::Key> key = {});
  ~RawClient();

  // Sends p sealed; its ClientId is the link's unless set.
  zulErr::Status Send(kwVpnCommon::VpnPacket p);
  // Sends bytes as one datagram as they are (no envelope).
  zulErr::Status SendRaw(std::span<const uint8_t> datagram);
  // The next datagram that opens and decodes; "i/o timeout" after `limit`.
  zulErr::Result<Reply> Receive(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next reply whose command is `cmd` (others are skipped).
  zulErr::Result<Reply> ReceiveCmd(uint8_t cmd,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10));

  // CmdAuth with version 1, then the answer; a CmdNewClientId makes its id the link's.
  zulErr::Result<Reply> Auth(const std::string& id, const std::string& sk);
  // CmdData with the link's next sequence id.
  zulErr::Status SendData(std::span<const uint8_t> ipPacket);
  zulErr::Status SendKeepAlive(uint32_t seq);

  devVpnCore::ClientId Id() const { return id_; }
  void SetId(const devVpnCore::ClientId& id) { id_ = id; }
  uint32_t NextSeq() { return ++seq_; }
  std::string LocalAddr() const;

 private:
  struct impl;
  explicit RawClient(std::unique_ptr<impl> p);
  std::unique_ptr<impl> impl_;
  devVpnCore::ClientId id_{};
  uint32_t seq_ = 0;
};

}  // namespace devVpnTesting
