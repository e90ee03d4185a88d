// One tunnel session: one connection's worth of tunnel. It makes a link to the
// in-China server and one to the out-of-China server, authenticates both, opens
// the tunnel device and then moves IPv4 packets between the device and the
// links until it is closed. A session is never reused.
//
// Threads: one session task owns every piece of session state (the device, the
// links' use for data, the relay) and does all the work. It is
// fed through one inbox by the device reading task (one batch of packets at a
// time), the link reading tasks (up to 32 batches ahead) and the relay (up to 1000 device
// writes; the relay's hand-over never waits, a full queue drops the packet, so
// a session task waiting for the relay to take a packet never waits on a relay
// that waits on it). Each reader hands over whatever burst it got in one read
// (up to 32 packets): one hand-over per batch and direction, and the session
// task sends a batch's packets for a link with one write of the link. The keep-alive task only
// writes keep-alive packets to the links and takes echoes from each link's queue. Close closes the
// inbox and stops every task; blocked reads wake because the device and links are closed.
//
// Life: one SessionState, guarded by mu_ and moved forward only, and one stop
// (closeChan_) that every task of the session watches: the readers, the
// keep-alive task, the session task's wait and a dial in progress. A stop
// during the dials fails the connect (CancelConnect, disconnect); a stop later
// asks the session task to close.
//
// A session that ends itself (reconnect, error) tells its manager only after
// its Close has finished, and the manager may make it wait for the manager's
// lock. disconnect therefore ends when the session's close has finished, not
// when its task has ended: a caller that holds that lock never waits for a
// task that waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Velmar/kwVpn/kwVpnClient/endToEndConn.h"
#include "Velmar/kwVpn/kwVpnClient/packetFrame.h"
#include "Velmar/kwVpn/kwVpnCommon/clientInterface.h"
#include "Velmar/kwVpn/kwVpnCommon/clock.h"
#include "Velmar/kwVpn/kwVpnPacket/IpInterface.h"
#include "zul/zulChan/zulChan.h"
#include "zul/zulCrypto/zulCrypto.h"
#include "zul/zulErr/zulErr.h"

namespace kwVpnClient {

class oneConnectionClient;

// What a session needs of its owner, the VPN client state machine.
class clientManager {
 public:
  virtual ~clientManager() = default;
  virtual kwVpnCommon::VpnClientRequest GetRequest() = 0;
  // Makes and connects a new session (reconnection schedule); `caller` is the
  // closed session asking for it.
  virtual void reConnect(oneConnectionClient* caller) = 0;
  // The session `caller` has closed itself with a user-facing error.
  virtual void connOnError(oneConnectionClient* caller, const std::string& text) = 0;
};

// Points at which a session meets other tasks, for the test seam below.
enum class SessionPoint {
  // On the session task: it has decided to end itself (reconnect or error) and
  // has not closed yet.
  EndingItself,
  // On the caller of disconnect: the request is handed over, the wait begins.
  DisconnectWaiting,
};

// Seams of a session: time, the country data and the relay. Absent country
// functions mean no data (every address has an empty country code); an absent
// relay factory means no relay even when the request asks for one.
struct SessionOptions {
  kwVpnCommon::Clock* clock = &kwVpnCommon::SystemClock();
  // Loads the country data (run on a task of its own at connect).
  std::function<void()> ensureCountryData;
  // The ISO country code of an IPv4 address ("" when unknown).
  std::function<std::string(std::span<const uint8_t, 4>)> countryOf;
  // Starts a TCP direct-out relay over the request's dialer. Its write
  // callback is the session's hand-over, which never waits.
  std::function<std::shared_ptr<kwVpnPacket::TunEventOnTunProcessor>(zulNet::Dialer)> runRelay;
  // Tests only: called at each SessionPoint, where a test may hold the task to
  // play one order of events. Absent in the program.
  std::function<void(SessionPoint)> testHook;
};

inline constexpr int kTunMtu = 1399;
inline constexpr size_t kTunReadBufferSize = 4096;
inline constexpr std::chrono::seconds kKeepAlivePeriod{30};
inline constexpr std::chrono::seconds kKeepAliveWait{1};
inline constexpr int kKeepAliveTries = 60;
// Packets per hand-over from a reader to the session task.
inline constexpr size_t kTunReadBatch = 32;
inline constexpr size_t kUdpReadBatch = 32;
// Batches a link reader may be ahead (about 1000 packets at most).
inline constexpr size_t kUdpReadChanCap = 32;
inline constexpr size_t kTunWriteChanCap = 1000;

// One read of the device: the packets of a burst in the order read, or the error.
struct serverTunReadOutput {
  std::vector<PacketFrame> packets;  // each read in place, sent in place
  std::optional<zulErr::Error> err;
};

// One read of a link: its packets in the order received, or the error.
struct serverUdpReadOutput {
  EndToEndConnPtr server;
  std::vector<InPacket> packets;
  std::optional<zulErr::Error> err;
  // Set by the keep-alive task: a link heard nothing for a whole pass.
  bool serverSilent = false;
};

// The life of a session, in the only order it goes through (a step may be
// skipped: a failed connect goes from Connecting to Closing).
enum class SessionState {
  // Made; connect has not been called. No task runs.
  NotStarted,
  // The session task runs the connect steps up to the links' authentication:
  // a stop now cancels the dials and fails the connect.
  Connecting,
  // The links are up: the connect steps open the device, then the session moves
  // packets. A stop now asks the session task to close.
  Running,
  // Close has begun on the session task: the inbox is closed, nothing more is
  // served.
  Closing,
  // Close has finished: device, links and relay are closed. A session that
  // ended itself is now telling its manager (which may make it wait).
  Closed,
  // The session task has returned.
  Ended,
};

class oneConnectionClient {
 public:
  oneConnectionClient(clientManager& manager, SessionOptions opts);
  ~oneConnectionClient();
  oneConnectionClient(const oneConnectionClient&) = delete;
  oneConnectionClient& operator=(const oneConnectionClient&) = delete;

  // Runs the connect steps on the session task and waits for their result.
  zulErr::Status connect(bool isFirstConn);
  // Asks the session task to close and waits until the session is closed (by
  // this request or on its own; a close in progress is waited for), not for the
  // task to end.
  void disconnect();
  // Stops the dial tries of a connect at once (also a dial waiting for an
  // answer), so the connect fails; also before connect. Past the dials it does
  // nothing: the connect's caller decides about a session that has connected.
  void CancelConnect();
  // True once the session task has returned (or never started).
  bool Ended();
  // True once Close has begun.
  bool Closed();

  // For tests: the links once the connect steps made them.
  std::vector<EndToEndConnPtr> ServerListForTest();

 private:
  void sessionTask(bool isFirstConn);
  zulErr::Status connectSteps(bool isFirstConn);
  void tunReadThread();
  void newUdpReadThread(EndToEndConnPtr link);
  void keepAliveThread();
  void tunReadProcess(serverTunReadOutput& in);
  void udpReadProcess(serverUdpReadOutput& in);
  void udpPacketProcess(const EndToEndConnPtr& link, InPacket& in);
  // Sends the frames to every link of the list (the last one in place);
  // false when the session ended itself over a failed send.
  bool sendToList(const std::vector<EndToEndConnPtr>& list, std::vector<PacketFrame*>& frames);
  void tunWrite(std::span<const uint8_t> bytes);
  void Close();
  void reConnect();
  // Closes the session on its own and reports `text` to the manager.
  void endWithError(const std::string& text);
  void hook(SessionPoint p);
  // Moves the state forward to `next` and wakes the waiters; false (and no
  // move) when `next` is Running and a stop came first.
  bool advance(SessionState next);
  // Session task only (the state's only writer once connect has started it).
  bool isClosed() const { return state_ >= SessionState::Closing; }
  // Requests the stop; mu_ held. Returns the links whose dials the caller
  // cancels once it has released the lock.
  std::vector<EndToEndConnPtr> requestStopLocked();

  // Inbox of the session task.
  bool pushTunRead(serverTunReadOutput v, std::stop_token stop);
  bool pushUdpRead(serverUdpReadOutput v, std::stop_token stop);
  bool pushTunWrite(std::vector<uint8_t> v);

  clientManager& manager_;
  SessionOptions opts_;
  kwVpnCommon::Clock& clock_;
  kwVpnCommon::VpnClientRequest req_;

  // Owned by the session task (set before the other tasks start).
  std::string serverAddr_;
  std::vector<EndToEndConnPtr> inChinaServerList_;
  std::vector<EndToEndConnPtr> outChinaServerList_;
  std::vector<EndToEndConnPtr> serverList_;
  zulNet::PacketDevicePtr tun_;
  const zulCrypto::Key* key_ = nullptr;
  std::string ClientId_;
  std::string ClientSk_;
  std::shared_ptr<kwVpnPacket::TunEventOnTunProcessor> tcpDirectOutMethodTunEvent_;
  // A device batch sorted by list, and the frames' views for a link's write
  // (kept to spare allocations per batch).
  std::vector<PacketFrame*> toInChina_, toOutChina_;
  std::vector<std::span<uint8_t>> sendViews_;
  // The relay's device writes taken in one turn.
  std::vector<std::vector<uint8_t>> tunWrites_;

  // Inbox: three queues and the stop, which all notify inbox_, so the session
  // task waits in one place. Close closes the queues.
  zulChan::Signal inbox_;
  zulChan::Chan<serverTunReadOutput> tunReadChan_{1, &inbox_};
  zulChan::Chan<serverUdpReadOutput> udpReadChan_{kUdpReadChanCap, &inbox_};
  zulChan::Chan<std::vector<uint8_t>> tunWriteChan_{kTunWriteChanCap, &inbox_};
  std::atomic<uint64_t> tunWriteDropped_{0};
  // The session's state, guarded by mu_; cv_ tells its moves.
  std::mutex mu_;
  std::condition_variable cv_;
  SessionState state_ = SessionState::NotStarted;
  std::promise<zulErr::Status> connectFinish_;
  std::vector<EndToEndConnPtr> links_;  // under mu_: of the connect (CancelConnect, tests)
  // The one stop of the session. Requested by Close, by disconnect and by
  // CancelConnect (during the dials); requests that change what the session
  // does are made under mu_, so none falls between the dials and Running.
  std::stop_source closeChan_;

  // The threads' own stop tokens go unused: closeChan_ stops them all.
  std::jthread loader_;
  std::jthread task_;
  std::jthread tunReader_;
  std::vector<std::jthread> udpReaders_;
  std::jthread keepAlive_;
};

}  // namespace kwVpnClient
