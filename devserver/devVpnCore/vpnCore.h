// The protocol core of a VPN server on one UDP port: it opens every datagram
// under the tunnel key, authenticates clients and hands each session a client
// id of its own, echoes keep-alives, answers packets of unknown ids with
// "Client Id Not Found", keeps each account within its limit of simultaneous
// sessions, passes the clients' IP packets on (to a kernel device, with the
// session's pool address in place of the client's) and sends the device's
// answers back to their session with that session's own sequence numbers.
// It counts the tunnelled bytes per account and hands them to the owner in
// batches, which may end an account's sessions when its allowance is gone.
// Datagrams that do not open, decode or make sense are dropped and counted.
//
// No I/O of its own: the owner feeds received datagrams and device packets
// in and gives a function that sends datagrams out (UdpVpnServer does all
// that on a real port).
//
// Threads: HandleDatagram is called by one receiving task, HandleDevicePacket
// by one device task, Tick by one housekeeping task; every other call may come
// from any thread. One lock guards the session table; it is held for table
// look-ups only, never while a packet is rewritten, sealed, sent or written
// to the device, nor while the owner's Authorize or CountTraffic runs. The
// packet path allocates nothing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Velmar/kwVpn/kwVpnCommon/clock.h"
#include "Velmar/kwVpn/kwVpnCommon/protocol.h"
#include "devserver/devVpnCore/tunnelNat.h"
#include "zul/zulCrypto/zulCrypto.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/zulNet.h"

namespace devVpnCore {

using ClientId = std::array<uint8_t, kwVpnCommon::kClientIdLen>;

// Texts the client reacts to: re-authentication, and its account-limit message.
inline constexpr std::string_view kClientIdNotFound = "Client Id Not Found";
inline constexpr std::string_view kSessionIdNotExist = "SessionIdNotExist";

// Room around a device packet in its buffer, so that its datagram (envelope
// IV and data header in front, check value behind) is built where it lies.
inline constexpr size_t kFrontRoom = zulCrypto::kIvSize + kwVpnCommon::kDataHeaderLen;
inline constexpr size_t kBackRoom = zulCrypto::kMagicSize;
// Largest IP packet taken from the device or a client.
inline constexpr size_t kMaxIpPacket = 65535;

// The address a datagram came from or goes to.
struct Peer {
  zulNet::IP Ip;
  uint16_t Port = 0;
  bool operator==(const Peer& o) const { return Port == o.Port && Ip == o.Ip; }
  std::string String() const;
};

// What a successful authentication grants.
struct Grant {
  // The account the session's traffic and the connection limit count under.
  std::string Account;
  // Simultaneous sessions of the account on this server; a new one beyond it
  // ends the oldest ("SessionIdNotExist"). Absent: no limit; below 1 counts as 1.
  std::optional<int64_t> ConnectionLimit;
};

struct Stats {
  uint64_t Datagrams = 0;      // received
  uint64_t BadEnvelope = 0;    // did not open under the key
  uint64_t BadPacket = 0;      // opened, but did not decode
  uint64_t UnexpectedCmd = 0;  // a server's command from a client
  uint64_t UnknownClient = 0;  // data or keep-alive of an id without a session
  uint64_t BadIpPacket = 0;    // data that is no IPv4 packet, or not from the client's address
  uint64_t Blocked = 0;        // data to another session's pool address
  uint64_t NoSession = 0;      // device packets for an address without a session
  uint64_t DeliverErrors = 0;  // device writes that failed
  uint64_t SendErrors = 0;     // datagrams the socket did not take
  uint64_t Authenticated = 0;
  uint64_t Refused = 0;  // authentications refused
  uint64_t Evicted = 0;  // sessions ended by the connection limit
  uint64_t Expired = 0;  // sessions ended by silence
  uint64_t BytesFromClients = 0;
  uint64_t BytesToClients = 0;
  size_t Sessions = 0;
};

struct Options {
  // The tunnel key; the built-in one when absent.
  std::optional<zulCrypto::Key> Key;
  // (user id, secret) -> the grant, or an error whose message the client is
  // refused with. Absent: everyone, the account being the user id, no limit.
  std::function<zulErr::Result<Grant>(const std::string& id, const std::string& sk)> Authorize;
  // The bytes of tunnelled IP packets (both ways) of an account since the last
  // call. Answers the text to end the account's sessions with when it may
  // carry no more, nullopt to go on; an error keeps the bytes for the next
  // round. Absent: traffic is not counted anywhere.
  std::function<zulErr::Result<std::optional<std::string>>(const std::string& account,
                                                           int64_t bytes)>
      CountTraffic;
  // Where clients' IP packets go (rewritten when Pool is set). Absent: dropped.
  std::function<zulErr::Status(const ClientId& from, std::span<const uint8_t> ipPacket)> Deliver;
  // Sessions get pool addresses and packets are rewritten (a server in front
  // of a kernel device); device packets find their session by it.
  std::optional<PoolConfig> Pool;
  // Time of idle expiry and traffic batches; the system clock when absent.
  kwVpnCommon::Clock* Clock = nullptr;
  // A session that sends nothing for this long is forgotten; its client's
  // next packet gets "Client Id Not Found" and it authenticates again.
  std::chrono::seconds IdleTimeout{180};
  // How often counted traffic goes to CountTraffic.
  std::chrono::seconds CountInterval{2};
  // Ids of sessions ended by the server are remembered this long (at most
  // MaxEnded of them), so their clients learn why instead of re-authenticating.
  std::chrono::seconds EndedMemory{600};
  size_t MaxEnded = 4096;
  // Refusal when every pool address is taken.
  std::string ServerFullText = "server full";
  // New client ids; random when absent (tests make them predictable).
  std::function<ClientId()> NewClientId;
  // Sees every decoded datagram before it is handled (tests, diagnostics).
  std::function<void(const kwVpnCommon::VpnPacket&, const Peer&)> Observe;
};

// Sends one sealed datagram; called from several threads at once. Answers
// false when the datagram did not go out.
using SendFunc = std::function<bool(const Peer& to, std::span<const uint8_t> datagram)>;

class Core {
 public:
  static zulErr::Result<std::unique_ptr<Core>> Make(Options options, SendFunc send);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // One received datagram; it is opened in place (its bytes change).
  void HandleDatagram(std::span<uint8_t> datagram, const Peer& from);
  // One packet read from the device, lying at frame[kFrontRoom, size -
  // kBackRoom); its datagram to the session's client is built in the frame.
  void HandleDevicePacket(std::span<uint8_t> frame);
  // Ends silent sessions, forgets old ended ids, and every CountInterval hands
  // the counted traffic over. About once a second.
  void Tick();
  // Hands all counted traffic over now (before the server stops).
  void CountTrafficNow();

  // Any packet to a session's client; its ClientId is the session's unless set.
  zulErr::Status SendPacket(const ClientId& to, kwVpnCommon::VpnPacket p);
  // An IP packet to a session's client as it is (no rewrite), with the
  // session's next sequence id.
  zulErr::Status SendData(const ClientId& to, std::span<const uint8_t> ipPacket);
  // Bytes as they are (not sealed) to a session's client: what a stray or
  // damaged datagram from the server's address looks like (tests).
  zulErr::Status SendRaw(const ClientId& to, std::span<const uint8_t> datagram);
  // Drops a session silently (its next packet gets "Client Id Not Found").
  void ForgetClient(const ClientId& id);
  void SetEchoKeepAlive(bool on) { echoKeepAlive_.store(on); }
  // Ids of the live sessions, oldest first.
  std::vector<ClientId> Clients();
  Stats GetStats();

 private:
  struct Account;
  struct Session;
  struct Notice;

  Core(Options options, SendFunc send, std::optional<AddressPool> pool);
  kwVpnCommon::Clock& clock() const;
  void handleAuth(const kwVpnCommon::VpnPacket& p, const Peer& from);
  void handleData(const kwVpnCommon::VpnPacket& p, std::span<uint8_t> data, const Peer& from);
  void handleKeepAlive(const kwVpnCommon::VpnPacket& p, const Peer& from);
  void handleClose(const kwVpnCommon::VpnPacket& p);
  void answerUnknown(uint64_t id, const Peer& from);
  // Encodes, seals and sends from the receiving task's own buffer.
  void reply(const Peer& to, const kwVpnCommon::VpnPacket& p);
  // The same from any thread (a buffer of its own).
  bool sendAnyThread(const Peer& to, const kwVpnCommon::VpnPacket& p);
  void sendNotices(const std::vector<Notice>& notices);
  ClientId newId();
  // Under mu_.
  void endLocked(uint64_t id, std::optional<std::string> why, std::vector<Notice>* notices);
  void rememberEndedLocked(uint64_t id, std::string why);
  void countTraffic();

  Options opts_;
  SendFunc send_;
  zulCrypto::Key key_;
  std::atomic<bool> echoKeepAlive_{true};

  std::mutex mu_;
  std::optional<AddressPool> pool_;
  std::unordered_map<uint64_t, std::unique_ptr<Session>> sessions_;
  std::unordered_map<uint64_t, uint64_t> byAuthId_;  // auth packet's id -> session id
  std::vector<Session*> byAddress_;                  // pool index -> session
  std::unordered_map<std::string, std::unique_ptr<Account>> accounts_;
  struct Ended {
    std::string why;
    kwVpnCommon::Clock::time_point at;
  };
  std::unordered_map<uint64_t, Ended> ended_;
  std::deque<uint64_t> endedOrder_;
  uint64_t order_ = 0;  // auth order of sessions
  kwVpnCommon::Clock::time_point lastCount_;

  std::mutex countMu_;  // one traffic hand-over at a time

  // Only the receiving task uses this.
  std::array<uint8_t, 2048> replyBuf_{};

  struct Counters;
  std::unique_ptr<Counters> c_;
};

}  // namespace devVpnCore
