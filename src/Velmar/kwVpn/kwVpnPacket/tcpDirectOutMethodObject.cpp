#include "Velmar/kwVpn/kwVpnPacket/tcpDirectOutMethodObject.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "Velmar/kwVpn/kwVpnPacket/packetIp.h"
#include "Velmar/kwVpn/kwVpnPacket/packetTcp.h"
#include "zul/zulChan/zulChan.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulNet/zulNet.h"

namespace kwVpnPacket {

namespace {

using zulNet::ConnPtr;

constexpr std::string_view kCat = "vpnPacket";
constexpr std::string_view kCatDebug = "vpnPacketDebug";

// The hand-over that lets a connection's reader task read its next block: the
// loop releases it once everything read so far has gone to the local side.
// Closing it (when the connection ends) wakes a waiting reader for good.
class releaseGate {
 public:
  void Release() {
    std::lock_guard lock(mu_);
    ++permits_;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // True on a release, false once closed.
  bool Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || permits_ > 0; });
    if (closed_) return false;
    --permits_;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int permits_ = 0;
  bool closed_ = false;
};

// One relayed connection. Every field is the loop task's, except the gate,
// which the reader task waits on.
struct tcpConn {
  ConnPtr conn;  // the outgoing connection, once the connect succeeded
  std::string connKey;
  ConnAddrTcpUdp peerAddr;  // source: the local application, destination: the remote server
  uint32_t isn = 0;         // the relay's initial sequence number
  uint32_t localSeq = 0;
  // Bytes of the outstanding data segment beyond localSeq not yet acknowledged.
  uint32_t inFlight = 0;
  uint32_t remoteSeq = 0;
  std::vector<uint8_t> beforeConnectBufData;
  // Remote-to-local bytes not yet acknowledged: sendToLocalBufData[sendOff..].
  std::vector<uint8_t> sendToLocalBufData;
  size_t sendOff = 0;
  std::shared_ptr<releaseGate> sendToLocalFinishChan = std::make_shared<releaseGate>();
  bool isWaitSendToLocalFinishChan = false;
  bool isLastAckRecv = true;
  bool ended = false;  // the once-guard of ending the connection
  int tcpCloseStatus = 0;
  bool isTcpConnectEOFNotSend = false;

  // The next sequence number not yet sent: segments without data carry it, so
  // the local side never meets a number it has already passed (which it would
  // drop, acknowledgment and all).
  uint32_t sndNxt() const { return localSeq + inFlight; }
  size_t pendingLen() const { return sendToLocalBufData.size() - sendOff; }
  const uint8_t* pendingData() const { return sendToLocalBufData.data() + sendOff; }
  void dropPending(size_t n) {
    sendOff += n;
    if (sendOff == sendToLocalBufData.size()) {
      sendToLocalBufData.clear();
      sendOff = 0;
    } else if (sendOff >= kRelayReadSize && sendOff * 2 >= sendToLocalBufData.size()) {
      sendToLocalBufData.erase(sendToLocalBufData.begin(),
                               sendToLocalBufData.begin() + static_cast<ptrdiff_t>(sendOff));
      sendOff = 0;
    }
  }
};
using tcpConnPtr = std::shared_ptr<tcpConn>;

// What reader tasks hand to the loop: a connect result, a block read (no data
// and an error at end of stream), or the request to end the connection.
struct loopEvent {
  enum class Kind { ConnectFinish, Read, End };
  Kind kind;
  tcpConnPtr c;
  ConnPtr conn;
  std::vector<uint8_t> data;
  std::optional<zulErr::Error> err;
};

bool isEOF(const zulErr::Error& e) {
  return e.Message() == zulNet::kEOF;
}

// Writes all of `data`; the first error.
zulErr::Status writeAll(zulNet::Conn& conn, std::span<const uint8_t> data) {
  while (!data.empty()) {
    auto n = conn.Write(data);
    if (!n) return zulErr::Fail(n.error());
    if (*n == 0) return zulErr::Fail("short write");
    data = data.subspan(std::min(*n, data.size()));
  }
  return {};
}

// The life of a relay, in this order only (a session's states, where they apply).
enum class RelayState {
  // The loop serves packets and reader events.
  Running,
  // Close has run: both queues are closed and the open outgoing connections
  // with them; the loop is ending every connection.
  Closing,
  // The loop has ended every connection and returned.
  Closed,
};

class relay : public std::enable_shared_from_this<relay> {
 public:
  relay(zulNet::Dialer dialer, zulTask::TaskGroup& readers)
      : dialer_(std::move(dialer)), readers_(readers) {
    std::random_device rd;
    rng_.seed((uint64_t{rd()} << 32) ^ rd());
  }

  void SetWriteToTunCallback(std::function<void(std::vector<uint8_t>)> f) {
    std::lock_guard lock(cbMu_);
    tunWriteCallback_ = std::make_shared<std::function<void(std::vector<uint8_t>)>>(std::move(f));
  }

  // Waits while kRelayTunReadCap packets are queued; drops the packet once the
  // relay is closed.
  void ReadFromTun(std::vector<uint8_t> packet) { (void)tunReadChan_.Send(std::move(packet)); }

  // Closes closeChan (once) and the open outgoing connections, so that a loop
  // blocked in a write to a slow remote wakes up; the loop then ends every
  // connection itself.
  void Close() {
    std::vector<ConnPtr> open;
    {
      std::lock_guard lock(mu_);
      if (state_ != RelayState::Running) return;
      state_ = RelayState::Closing;
      // A connect that finishes from now on is closed by the loop: none is
      // left out of this list.
      open = openConns_;
    }
    // The queues close after the state has moved: the loop, woken by their
    // close, sees Closing and ends, and no event arrives after it has dropped
    // the last ones.
    events_.Close();
    tunReadChan_.Close();
    for (auto& c : open) (void)c->Close();
  }

  // Hands an event to the loop; false once the relay is closed (nobody reads).
  bool post(loopEvent ev) { return events_.Send(std::move(ev)); }

  void runLoop() {
    for (;;) {
      const uint64_t epoch = inbox_.Epoch();
      if (closing()) break;
      // One of each per turn, so neither side starves the other; the event
      // first, as it may be what the packet expects (a finished connect).
      std::optional<std::vector<uint8_t>> packet = tunReadChan_.TryRecv();
      std::optional<loopEvent> ev = events_.TryRecv();
      if (!packet && !ev) {
        inbox_.WaitChange(epoch);
        continue;
      }
      if (ev) handleEvent(std::move(*ev));
      if (packet) ipReadProcess(*packet);
    }
    // Leaving: drop what nobody will handle (closing the connections that
    // finished their connect meanwhile), then end every connection.
    while (auto ev = events_.TryRecv()) {
      if (ev->conn) (void)ev->conn->Close();
    }
    while (tunReadChan_.TryRecv()) {
    }
    std::vector<tcpConnPtr> all;
    for (auto& [key, c] : connMap_) all.push_back(c);
    for (auto& c : all) closeOneTcpConn(c);
    std::lock_guard lock(mu_);
    state_ = RelayState::Closed;
  }

 private:
  void handleEvent(loopEvent ev) {
    switch (ev.kind) {
      case loopEvent::Kind::ConnectFinish:
        tcpConnectFinishProcess(ev);
        break;
      case loopEvent::Kind::Read:
        tcpReadProcess(ev);
        break;
      case loopEvent::Kind::End:
        closeOneTcpConn(ev.c);
        break;
    }
  }

  // ---- segments towards the local side ----

  void writeToTun(const IpPacket& p) {
    if (closing()) return;
    std::shared_ptr<std::function<void(std::vector<uint8_t>)>> cb;
    {
      std::lock_guard lock(cbMu_);
      cb = tunWriteCallback_;
    }
    if (!cb || !*cb) return;
    auto bytes = p.SerializeToBuf();
    (*cb)(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }

  // True once Close has run (the relay is Closing or Closed).
  bool closing() {
    std::lock_guard lock(mu_);
    return state_ != RelayState::Running;
  }

  enum : uint8_t { fAck = 1, fSyn = 2, fFin = 4 };

  // A segment of connection c with window 65,535: data from localSeq, anything
  // else at the next unsent number.
  void sendSegment(const tcpConn& c, uint8_t flags, std::span<const uint8_t> body = {},
                   std::optional<uint32_t> seq = std::nullopt) {
    NewTcpIpPacketRequest r;
    r.PeerAddr = c.peerAddr.RevertPeer();
    r.SequenceNumber = seq ? *seq : body.empty() ? c.sndNxt() : c.localSeq;
    r.AcknowledgmentNumber = c.remoteSeq;
    r.AckFlag = flags & fAck;
    r.SynFlag = flags & fSyn;
    r.FinFlag = flags & fFin;
    r.WindowSize = kRelayWindow;
    r.Body = body;
    writeToTun(NewTcpIpPacket(r));
  }

  void sendRst(const ConnAddrTcpUdp& to, uint32_t seq) {
    NewTcpIpPacketRequest r;
    r.PeerAddr = to;
    r.SequenceNumber = seq;
    r.RstFlag = true;
    writeToTun(NewTcpIpPacket(r));
  }
  void sendRstWithPacket(const IpPacket& p) {
    sendRst(p.GetConnAddrTcpUdp().RevertPeer(), p.TcpGetAcknowledgmentNumber());
  }
  void sendRstWithConn(const tcpConn& c) { sendRst(c.peerAddr.RevertPeer(), c.sndNxt()); }

  // ---- packets from the local side ----

  void ipReadProcess(std::vector<uint8_t>& bytes) {
    auto parsed = NewIpPacketFromBuf(bytes);
    if (!parsed) {
      zulLog::Log(kCat, "[tcpDirectOutMethodObject] NewIpPacketFromBuf", parsed.error().Message());
      return;
    }
    const IpPacket& p = *parsed;
    // Only IPv4 is parsed field by field: an IPv6 packet is no TCP segment here.
    if (!p.IsIpv4() || !p.IsTcp()) {
      zulLog::Log(kCat, "[tcpDirectOutMethodObject] !ipPacket.IsTcp()");
      return;
    }
    std::string key = p.GetSrcDstAddrPeerString();
    tcpConnPtr c;
    bool created = false;
    if (auto it = connMap_.find(key); it != connMap_.end()) c = it->second;
    if (!c) {
      if (!p.TcpHasSynFlag()) {
        zulLog::Log(kCat,
                    "[tcpDirectOutMethodObject] can not find conn and receive a syn packet,send a "
                    "RST packet back.",
                    p.String());
        // A reset is never answered with a reset.
        if (!p.TcpHasRstFlag()) sendRstWithPacket(p);
        return;
      }
      kwVpnCommon::DebugLog(2, kCat, "[tcpDirectOutMethodObject] receive SYN", p.String());
      c = newConn(p, std::move(key));
      if (!c) return;
      c->remoteSeq = p.TcpGetNextSequenceNumber();
      c->localSeq = newTcpSeqNum();
      c->isn = c->localSeq;
      created = true;
    }
    auto body = p.TcpGetBody();
    if (!p.TcpHasSynFlag() && (!body.empty() || p.TcpHasFinFlag())) {
      // Bytes the local side sends again (its retransmissions) are never
      // written twice, and a segment after a gap is not taken as the next one:
      // both only get an acknowledgment of what has been received.
      const uint32_t already = c->remoteSeq - p.TcpGetSequenceNumber();
      const bool fresh = already < body.size() || (p.TcpHasFinFlag() && already == body.size());
      if (!fresh) {
        if (p.TcpHasAckFlag() && tunReadAckProcess(c, p)) return;
        if (!p.TcpHasRstFlag()) sendSegment(*c, fAck);
        return;
      }
      body = body.subspan(already);
    }
    // Only what occupies sequence space moves the acknowledgment: a bare ACK
    // sent after a lost segment must not make the relay skip the lost bytes.
    if (p.TcpHasSynFlag() || !body.empty() || p.TcpHasFinFlag()) {
      c->remoteSeq = p.TcpGetNextSequenceNumber();
    }

    if (p.TcpHasSynFlag()) {
      kwVpnCommon::DebugLog(
          2, kCatDebug,
          "[tcpDirectOutMethodObject] receive a SYN packet,send a SYN/ACK packet back.",
          p.String());
      if (created) {
        sendSegment(*c, fSyn | fAck);
        c->localSeq += 1;
      } else {
        // A repeated SYN (its SYN/ACK lost or late) gets the same SYN/ACK: a
        // second initial number would leave the two ends a number apart.
        sendSegment(*c, fSyn | fAck, {}, c->isn);
      }
      return;
    }
    if (p.TcpHasAckFlag() && tunReadAckProcess(c, p)) return;
    if (p.TcpHasRstFlag()) {
      kwVpnCommon::DebugLog(1, kCat, "[tcpDirectOutMethodObject] receive a RST packet,close conn.",
                            p.String());
      closeOneTcpConn(c);
      return;
    }
    if (p.TcpHasFinFlag()) {
      // The FIN acknowledges its payload too, so the payload goes out first:
      // acknowledged bytes are never dropped.
      if (!body.empty() && !forwardToRemote(c, p, body)) return;
      switch (c->tcpCloseStatus) {
        case 0:
          sendSegment(*c, fFin | fAck);
          c->tcpCloseStatus = 1;
          break;
        case 2:
          sendSegment(*c, fAck);
          c->tcpCloseStatus = 3;
          closeOneTcpConn(c);
          break;
        default:
          zulLog::Log(kCat,
                      "[tcpDirectOutMethodObject] receive a FIN packet,conn.tcpCloseStatus %d not "
                      "expect",
                      c->tcpCloseStatus);
          sendRstWithConn(*c);
          closeOneTcpConn(c);
          break;
      }
      return;
    }
    if (!body.empty()) {
      if (!forwardToRemote(c, p, body)) return;
      sendSegment(*c, fAck);
    }
  }

  // Local-to-remote payload: written to the outgoing connection (waiting until
  // written), or kept until the connect finishes. False when the write failed
  // and the connection was ended.
  bool forwardToRemote(const tcpConnPtr& c, const IpPacket& p, std::span<const uint8_t> body) {
    if (!c->conn) {
      c->beforeConnectBufData.insert(c->beforeConnectBufData.end(), body.begin(), body.end());
      return true;
    }
    if (auto st = writeAll(*c->conn, body); !st) {
      zulLog::Log(kCat, "[tcpDirectOutMethodObject] conn.conn.Write fail", st.error().Message(),
                  p.String());
      sendRstWithPacket(p);
      closeOneTcpConn(c);
      return false;
    }
    return true;
  }

  // Whether handling of the packet stops here.
  bool tunReadAckProcess(const tcpConnPtr& c, const IpPacket& p) {
    if (c->tcpCloseStatus == 1) {
      c->tcpCloseStatus = 3;
      closeOneTcpConn(c);
      return true;
    }
    const uint32_t ack = p.TcpGetAcknowledgmentNumber();
    const uint32_t reduceSize = ack - c->localSeq;
    if (reduceSize >= 0x80000000u) return false;  // an old acknowledgment
    // Only a bare duplicate acknowledgment asks for the outstanding segment
    // again; local data that acknowledges nothing new is no sign of a loss.
    if (reduceSize == 0 && p.TcpGetBodyLen() > 0) return false;
    if (reduceSize <= c->pendingLen()) {
      c->dropPending(reduceSize);
      c->inFlight = reduceSize < c->inFlight ? c->inFlight - reduceSize : 0;
      c->localSeq = ack;
      c->isLastAckRecv = true;
      trySendDataToLocal(c);
      return false;
    }
    zulLog::Log(kCat, "[tunReadAckProcess] reduceSize too big", reduceSize, c->pendingLen(),
                c->localSeq, p.String());
    sendRstWithConn(*c);
    closeOneTcpConn(c);
    return true;
  }

  // At most one data segment is outstanding; the local side's acknowledgments
  // pace the transfer.
  void trySendDataToLocal(const tcpConnPtr& c) {
    if (!c->isLastAckRecv) return;
    const size_t pending = c->pendingLen();
    if (pending > 0) {
      c->isLastAckRecv = false;
      const size_t n = std::min(pending, kRelayReadSize);
      sendSegment(*c, fAck, std::span<const uint8_t>(c->pendingData(), n));
      c->inFlight = std::max(c->inFlight, static_cast<uint32_t>(n));
      if (n == pending && c->isWaitSendToLocalFinishChan && c->tcpCloseStatus == 0) {
        c->isWaitSendToLocalFinishChan = false;
        c->sendToLocalFinishChan->Release();
      }
    } else if (c->isTcpConnectEOFNotSend && c->tcpCloseStatus == 0) {
      sendSegment(*c, fFin | fAck);
      c->isTcpConnectEOFNotSend = false;
      c->tcpCloseStatus = 2;
      c->localSeq += 1;
    }
  }

  // ---- events from reader tasks ----

  void tcpConnectFinishProcess(loopEvent& ev) {
    const tcpConnPtr& c = ev.c;
    if (c->ended) {
      // The connection ended while its connect was under way.
      if (ev.conn) (void)ev.conn->Close();
      return;
    }
    if (!ev.conn) {
      kwVpnCommon::DebugLog(1, kCatDebug,
                            "[tcpDirectOutMethodObject] connect fail,send a RST packet back.",
                            ev.err ? ev.err->Message() : std::string());
      sendRstWithConn(*c);
      closeOneTcpConn(c);
      return;
    }
    c->conn = ev.conn;
    bool missedByClose;
    {
      std::lock_guard lock(mu_);
      missedByClose = state_ != RelayState::Running;
      if (!missedByClose) openConns_.push_back(c->conn);
    }
    if (missedByClose) {
      // Nothing more goes to it: a slow remote would hold the ending loop up in
      // the write below.
      closeOneTcpConn(c);
      return;
    }
    if (!c->beforeConnectBufData.empty()) {
      std::vector<uint8_t> data;
      data.swap(c->beforeConnectBufData);
      if (auto st = writeAll(*c->conn, data); !st) {
        zulLog::Log(kCat, "[tcpConnectFinishProcess] conn.conn.Write fail", st.error().Message());
        sendRstWithConn(*c);
        closeOneTcpConn(c);
      }
    }
  }

  void tcpReadProcess(loopEvent& ev) {
    const tcpConnPtr& c = ev.c;
    if (c->ended) return;  // unsent data of an ended connection is dropped
    if (ev.err && isEOF(*ev.err)) {
      c->isTcpConnectEOFNotSend = true;
    } else if (ev.err) {
      zulLog::Log(kCat, "[tcpReadProcess] conn.conn.Write fail", ev.err->Message());
      sendRstWithConn(*c);
      closeOneTcpConn(c);
      return;
    } else {
      c->isWaitSendToLocalFinishChan = true;
      c->sendToLocalBufData.insert(c->sendToLocalBufData.end(), ev.data.begin(), ev.data.end());
    }
    trySendDataToLocal(c);
  }

  // ---- connections ----

  uint32_t newTcpSeqNum() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count() %
              1000000000;
    return static_cast<uint32_t>(rng_()) ^ static_cast<uint32_t>(ns);
  }

  tcpConnPtr newConn(const IpPacket& p, std::string key) {
    auto c = std::make_shared<tcpConn>();
    c->connKey = std::move(key);
    c->peerAddr = p.GetConnAddrTcpUdp();
    connMap_[c->connKey] = c;
    bool started =
        readers_.Go([r = shared_from_this(), c, address = p.GetDstAddrString(),
                     gate = c->sendToLocalFinishChan] { readerTask(r, c, address, gate); });
    if (!started) {
      // No task, no connection: the local side gets a reset.
      zulLog::Log(kCat, "[tcpDirectOutMethodObject] start reader fail");
      sendRstWithPacket(p);
      closeOneTcpConn(c);
      return nullptr;
    }
    return c;
  }

  // Ends a connection once: the outgoing connection is closed, the entry leaves
  // the table (only if it is still this connection's), and a reader waiting for
  // its release wakes for good. Runs on the loop task only.
  void closeOneTcpConn(const tcpConnPtr& c) {
    if (c->ended) return;
    c->ended = true;
    c->tcpCloseStatus = 3;
    c->isWaitSendToLocalFinishChan = false;
    if (c->conn) {
      (void)c->conn->Close();
      std::lock_guard lock(mu_);
      std::erase(openConns_, c->conn);
    }
    if (auto it = connMap_.find(c->connKey); it != connMap_.end() && it->second == c) {
      connMap_.erase(it);
    }
    c->sendToLocalFinishChan->Close();
  }

  // One per connection: dial, then read blocks and hand them to the loop, each
  // time waiting for the release before reading on. Touches no connection field.
  static void readerTask(std::shared_ptr<relay> r, tcpConnPtr c, std::string address,
                         std::shared_ptr<releaseGate> gate) {
    zulErr::Result<ConnPtr> dialed = zulErr::Fail("dial failed");
    try {
      dialed = r->dialer_("tcp", address);
    } catch (...) {
      dialed = std::unexpected(zulErr::CurrentExceptionToError());
    }
    if (!dialed || !*dialed) {
      r->post({loopEvent::Kind::ConnectFinish,
               c,
               nullptr,
               {},
               dialed ? zulErr::Error("dial returned no connection") : dialed.error()});
      return;
    }
    ConnPtr conn = *dialed;
    if (!r->post({loopEvent::Kind::ConnectFinish, c, conn, {}, std::nullopt})) {
      (void)conn->Close();
      return;
    }
    for (;;) {
      std::vector<uint8_t> buf(kRelayReadSize);
      auto n = conn->Read(buf);
      if (n && *n > 0) {
        buf.resize(*n);
        if (!r->post({loopEvent::Kind::Read, c, nullptr, std::move(buf), std::nullopt})) break;
        if (!gate->Wait()) return;  // the connection has ended
        continue;
      }
      if (!n && zulNet::IsUseOfClosedNetworkConnection(n.error())) break;
      if (!n && !isEOF(n.error())) {
        zulLog::Log(kCat, "[tcpDirectOutMethodObject.goUdpConn.Read] fail", n.error().Message());
        break;
      }
      // End of stream (a read of nothing counts as one).
      r->post({loopEvent::Kind::Read, c, nullptr, {}, zulErr::Error(std::string(zulNet::kEOF))});
      return;
    }
    // The connection has to end: the loop does it, if it still runs.
    if (!r->post({loopEvent::Kind::End, c, nullptr, {}, std::nullopt})) (void)conn->Close();
  }

  zulNet::Dialer dialer_;
  zulTask::TaskGroup& readers_;
  std::mt19937_64 rng_;  // loop task only

  std::mutex cbMu_;
  std::shared_ptr<std::function<void(std::vector<uint8_t>)>> tunWriteCallback_;

  // The loop's inbox: device packets and the reader tasks' events (which never
  // wait: the loop may itself be blocked writing to a slow remote); closeChan
  // is the two queues' close.
  zulChan::Signal inbox_;
  zulChan::Chan<std::vector<uint8_t>> tunReadChan_{kRelayTunReadCap, &inbox_};
  zulChan::Chan<loopEvent> events_{std::numeric_limits<size_t>::max(), &inbox_};

  // The relay's state, and the outgoing connections that are open so that
  // Close can wake a blocked loop.
  std::mutex mu_;
  RelayState state_ = RelayState::Running;
  std::vector<ConnPtr> openConns_;

  std::unordered_map<std::string, tcpConnPtr> connMap_;  // loop task only
};

class tcpDirectOutMethodObject : public TunEventOnTunProcessor {
 public:
  tcpDirectOutMethodObject(zulNet::Dialer dialer, zulTask::TaskGroup& readers)
      : core_(std::make_shared<relay>(std::move(dialer), readers)) {
    loop_ = std::thread([core = core_] { core->runLoop(); });
  }
  ~tcpDirectOutMethodObject() override {
    core_->Close();
    if (!loop_.joinable()) return;
    if (loop_.get_id() == std::this_thread::get_id()) {
      loop_.detach();
    } else {
      loop_.join();
    }
  }
  void CloseFromTun() override { core_->Close(); }
  void ReadFromTun(std::vector<uint8_t> packet) override { core_->ReadFromTun(std::move(packet)); }
  void SetWriteToTunCallback(std::function<void(std::vector<uint8_t>)> f) override {
    core_->SetWriteToTunCallback(std::move(f));
  }

 private:
  std::shared_ptr<relay> core_;
  std::thread loop_;
};

}  // namespace

std::shared_ptr<TunEventOnTunProcessor> RunTcpDirectOutMethod(zulNet::Dialer dialer,
                                                              zulTask::TaskGroup& readers) {
  return std::make_shared<tcpDirectOutMethodObject>(std::move(dialer), readers);
}

}  // namespace kwVpnPacket
