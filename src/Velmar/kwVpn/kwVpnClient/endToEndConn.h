// One server link of a tunnel session: an encrypted UDP connection to one VPN
// server, the link's client id, its packet counter, its duplicate filter and the
// queue on which keep-alive echoes arrive.
//
// Threads: dialAndAuth runs alone on its own task. Afterwards the session's
// reading task calls ReadPacketSkippingBad, the session task writeData/writePacket/Close
// and SetClientId, the keep-alive task newPacket/writePacket and the echo queue.
// The client id is one atomic 64-bit word, so a reader sees the old or the new
// id, never a mix; the counter is an atomic add.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Velmar/kwVpn/kwVpnClient/encryptedUdpConn.h"
#include "Velmar/kwVpn/kwVpnCommon/clock.h"
#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "Velmar/kwVpn/kwVpnCommon/packetIdRepeatChecker.h"
#include "Velmar/kwVpn/kwVpnCommon/protocol.h"
#include "zul/zulChan/zulChan.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/conn.h"

namespace kwVpnClient {

using ClientIdBytes = std::array<uint8_t, kwVpnCommon::kClientIdLen>;

// Waiting time of each try of a first connection (8 tries, 4.7 s in all).
inline constexpr std::array<std::chrono::milliseconds, 8> tryTimeList{
    std::chrono::milliseconds(300),  std::chrono::milliseconds(300), std::chrono::milliseconds(300),
    std::chrono::milliseconds(600),  std::chrono::milliseconds(600), std::chrono::milliseconds(600),
    std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)};

// Waiting time of try i, or nullopt when no try is left.
std::optional<std::chrono::milliseconds> firstConnDuration(int i);
// Reconnection never gives up: 1 s for the first 60 tries, then 3 s.
std::optional<std::chrono::milliseconds> reConnDuration(int i);

// A packet being built by the link. The client id is held here and put into
// the record when it is written, so the value can be moved freely.
struct OutPacket {
  kwVpnCommon::VpnPacket pkt;
  ClientIdBytes clientId{};
  std::array<uint8_t, 8> newClientId{};  // for building server packets in tests
};

// A received packet: its views point into `buf`, which travels with it.
struct InPacket {
  std::shared_ptr<uint8_t[]> buf;
  kwVpnCommon::VpnPacket pkt;
};

inline constexpr size_t kReadBufferSize = 4096;
// Largest batch of ReadPacketsSkippingBad.
inline constexpr size_t kReadBatchMax = 64;

// Room around an IP packet that lets a link send it without copying it
// (WriteDataInPlace): the envelope's IV and the data header in front, the
// envelope's check value behind.
inline constexpr size_t kFrameHead = kEnvelopeHead + kwVpnCommon::kDataHeaderLen;
inline constexpr size_t kFrameTail = kEnvelopeTail;
inline constexpr size_t kKeepAliveChanCap = 100;

class endToEndConn {
 public:
  endToEndConn(std::string addr, kwVpnCommon::Clock& clock);
  ~endToEndConn();
  endToEndConn(const endToEndConn&) = delete;
  endToEndConn& operator=(const endToEndConn&) = delete;

  // Dials and authenticates with the first-connection or the reconnection
  // schedule. `stop` ends the tries early (the user gave up on a reconnect).
  zulErr::Status dialAndAuth(const zulNet::Dialer& dialer, const std::string& id,
                             const std::string& sk, bool isFirstConn, std::stop_token stop = {});

  // Ends a dialAndAuth at once: the connection it holds is closed (waking its
  // read) and it makes no further try. Safe from any thread; for good.
  void CancelDial();

  OutPacket newPacket();
  zulErr::Status writePacket(OutPacket& p);
  zulErr::Status writeData(std::span<const uint8_t> ipPacket);
  // Sends the IP packet at frame[kFrameHead, size - kFrameTail), building the
  // datagram around it in the frame (its bytes are changed).
  zulErr::Status WriteDataInPlace(std::span<uint8_t> frame);
  // WriteDataInPlace for several frames, numbered in order and handed to the
  // connection as one batch.
  zulErr::Status WriteDataInPlaceMany(std::span<const std::span<uint8_t>> frames);
  // One datagram, opened and decoded. A datagram that does not open or does
  // not decode is this read's error, as is a failure of the connection.
  zulErr::Result<InPacket> readPacket();
  // As readPacket, but a datagram that arrives and does not open or does not
  // decode (stray or damaged) is counted, logged at level 2 and skipped; the
  // next one is read. Only the connection's own failures are errors.
  zulErr::Result<InPacket> ReadPacketSkippingBad();
  // As ReadPacketSkippingBad, for a batch: waits for datagrams, then takes
  // those already waiting (up to `max`, at most kReadBatchMax) with one read of
  // the connection, and appends what opens and decodes to `out` in the order
  // received (at least one packet when it succeeds). The reading task's call.
  zulErr::Status ReadPacketsSkippingBad(std::vector<InPacket>& out, size_t max);
  // Datagrams that ReadPacketSkippingBad dropped.
  uint64_t DroppedDatagrams() const { return droppedDatagrams_.load(); }
  zulErr::Status Close();
  bool getIsClosed();
  zulNet::ConnPtr getConn();
  void setConn(zulNet::ConnPtr c);

  ClientIdBytes clientId() const;
  void SetClientId(std::span<const uint8_t> id);
  std::string clientIdString() const;
  const std::string& addr() const { return addr_; }
  kwVpnCommon::PacketIdRepeatCheck& packetIdRepeatChecker() { return *packetIdRepeatChecker_; }
  zulChan::Chan<uint32_t>& keepAliveChan() { return keepAliveChan_; }
  uint32_t SendSequenceIdForTest() const { return sendSequenceId_.load(); }

  // "client id: " and the id and the values, space separated, with a line end,
  // as one value in the category "vpnClient".
  template <class... Args>
  void log(const Args&... values) {
    std::ostringstream os;
    os << "client id: " << ' ' << clientIdString();
    ((os << ' ' << values), ...);
    os << '\n';
    logLine(os.str());
  }
  // log at a verbosity `level` (see kwVpnCommon::DebugOn).
  template <class... Args>
  void LogAt(int level, const Args&... values) {
    if (kwVpnCommon::DebugOn(level)) log(values...);
  }

 private:
  void logLine(const std::string& text);
  zulErr::Status writeFrame(std::span<uint8_t> frame, size_t head, size_t tail);
  // readPacket; `badDatagram` tells whether its error is the datagram's.
  zulErr::Result<InPacket> readOne(bool& badDatagram);
  zulErr::Status putDataHeader(std::span<uint8_t> frame);
  void countDropped(std::string_view why);

  std::string addr_;
  kwVpnCommon::Clock& clock_;
  std::mutex connLocker_;
  zulNet::ConnPtr conn_;
  std::unique_ptr<kwVpnCommon::PacketIdRepeatCheck> packetIdRepeatChecker_;
  std::atomic<uint64_t> clientId_;
  std::atomic<uint32_t> sendSequenceId_{0};
  std::atomic<uint64_t> droppedDatagrams_{0};
  // Buffers of the next batch read; the reading task's own.
  std::vector<std::shared_ptr<uint8_t[]>> readBufs_;
  std::vector<zulErr::Error> unopened_;
  zulChan::Chan<uint32_t> keepAliveChan_{kKeepAliveChanCap};
  std::mutex handMu_;  // the connection a dial holds, and whether it was canceled
  zulNet::ConnPtr inHand_;
  bool dialCanceled_ = false;
  std::mutex closeLocker_;
  bool isClosed_ = false;
};

using EndToEndConnPtr = std::shared_ptr<endToEndConn>;

// A new link to addr with a random 8-byte client id.
EndToEndConnPtr newServerInClient(std::string addr,
                                  kwVpnCommon::Clock& clock = kwVpnCommon::SystemClock());

}  // namespace kwVpnClient
