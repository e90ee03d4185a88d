// One tunnel session: one connection's worth of tunnel. It makes a link to the
// in-China server and one to the out-of-China server, authenticates both, opens
// the tunnel device and then moves IPv4 packets between the device and the
// links until it is closed. A session is never reused.
//
// Threads: one session task owns every piece of session state (the device, the
// links' use for data, the relay, the closed flag) and does all the work. It is
// fed through one inbox by the device reading task (one hand-over place), the
// link reading tasks (up to 1000 items ahead) and the relay (up to 1000 device
// writes; the relay's hand-over never waits, a full queue drops the packet, so
// a session task waiting for the relay to take a packet never waits on a relay
// that waits on it). The keep-alive task only writes keep-alive packets to the links and
// takes echoes from each link's queue. Close closes the inbox and requests stop
// of every task; blocked reads wake because the device and links are closed.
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
  virtual kwVpnCommon::VpnClientRequest getRequest() = 0;
  // Makes and connects a new session (reconnection schedule); `caller` is the
  // closed session asking for it.
  virtual void reConnect(oneConnectionClient* caller) = 0;
  // The session `caller` has closed itself with a user-facing error.
  virtual void connOnError(oneConnectionClient* caller, const std::string& text) = 0;
};

// Points at which a session meets other tasks, for the test seam below.
enum class sessionPoint {
  // On the session task: it has decided to end itself (reconnect or error) and
  // has not closed yet.
  endingItself,
  // On the caller of disconnect: the request is handed over, the wait begins.
  disconnectWaiting,
};

// Seams of a session: time, the country data and the relay. Absent country
// functions mean no data (every address has an empty country code); an absent
// relay factory means no relay even when the request asks for one.
struct sessionOptions {
  kwVpnCommon::Clock* clock = &kwVpnCommon::SystemClock();
  // Loads the country data (run on a task of its own at connect).
  std::function<void()> ensureCountryData;
  // The ISO country code of an IPv4 address ("" when unknown).
  std::function<std::string(std::span<const uint8_t, 4>)> countryOf;
  // Starts a TCP direct-out relay over the request's dialer. Its write
  // callback is the session's hand-over, which never waits.
  std::function<std::shared_ptr<kwVpnPacket::TunEventOnTunProcessor>(zulNet::Dialer)> runRelay;
  // Tests only: called at each sessionPoint, where a test may hold the task to
  // play one order of events. Absent in the program.
  std::function<void(sessionPoint)> testHook;
};

inline constexpr int kTunMtu = 1399;
inline constexpr size_t kTunReadBufferSize = 4096;
inline constexpr std::chrono::seconds kKeepAlivePeriod{30};
inline constexpr std::chrono::seconds kKeepAliveWait{1};
inline constexpr int kKeepAliveTries = 60;
inline constexpr size_t kUdpReadChanCap = 1000;
inline constexpr size_t kTunWriteChanCap = 1000;

struct serverTunReadOutput {
  packetFrame packet;  // read in place, sent in place
  std::optional<zulErr::Error> err;
};

struct serverUdpReadOutput {
  endToEndConnPtr server;
  inPacket packet;
  std::optional<zulErr::Error> err;
};

class oneConnectionClient {
 public:
  oneConnectionClient(clientManager& manager, sessionOptions opts);
  ~oneConnectionClient();
  oneConnectionClient(const oneConnectionClient&) = delete;
  oneConnectionClient& operator=(const oneConnectionClient&) = delete;

  // Runs the connect steps on the session task and waits for their result.
  zulErr::Status connect(bool isFirstConn);
  // Asks the session task to close and waits until the session is closed (by
  // this request or on its own; a close in progress is waited for).
  void disconnect();
  // Stops the dial tries of a connect in progress (the user gave up).
  // Stops the connect's tries at once (also a dial waiting for an answer).
  void cancelConnect();
  // True once the session task has returned (or never started).
  bool ended();
  bool closed();

  // For tests: the links once the connect steps made them.
  std::vector<endToEndConnPtr> serverListForTest();

 private:
  enum class kind { tunRead, udpRead, tunWrite };

  void sessionTask(bool isFirstConn);
  zulErr::Status connectSteps(bool isFirstConn);
  void tunReadThread(std::stop_token stop);
  void newUdpReadThread(endToEndConnPtr link, std::stop_token stop);
  void keepAliveThread(std::stop_token stop);
  void tunReadProcess(serverTunReadOutput& in);
  void udpReadProcess(serverUdpReadOutput& in);
  void tunWrite(std::span<const uint8_t> bytes);
  void Close();
  void reConnect();
  // Closes the session on its own and reports `text` to the manager.
  void endWithError(const std::string& text);
  void hook(sessionPoint p);

  // Inbox of the session task.
  bool pushTunRead(serverTunReadOutput v, std::stop_token stop);
  bool pushUdpRead(serverUdpReadOutput v, std::stop_token stop);
  bool pushTunWrite(std::vector<uint8_t> v);

  clientManager& manager_;
  sessionOptions opts_;
  kwVpnCommon::Clock& clock_;
  kwVpnCommon::VpnClientRequest req_;

  // Owned by the session task (set before the other tasks start).
  std::string serverAddr_;
  std::vector<endToEndConnPtr> inChinaServerList_;
  std::vector<endToEndConnPtr> outChinaServerList_;
  std::vector<endToEndConnPtr> serverList_;
  zulNet::PacketDevicePtr tun_;
  const zulCrypto::Key* key_ = nullptr;
  std::string ClientId_;
  std::string ClientSk_;
  bool isClosed_ = false;
  std::shared_ptr<kwVpnPacket::TunEventOnTunProcessor> tcpDirectOutMethodTunEvent_;

  // Inbox: three queues and the requests below, which all notify inbox_, so
  // the session task waits in one place. Close closes the queues.
  zulChan::Signal inbox_;
  zulChan::Chan<serverTunReadOutput> tunReadChan_{1, &inbox_};
  zulChan::Chan<serverUdpReadOutput> udpReadChan_{kUdpReadChanCap, &inbox_};
  zulChan::Chan<std::vector<uint8_t>> tunWriteChan_{kTunWriteChanCap, &inbox_};
  std::atomic<uint64_t> tunWriteDropped_{0};
  // Requests and the task's state, guarded by mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool inboxClosed_ = false;
  bool taskEnded_ = false;
  bool taskStarted_ = false;
  std::optional<bool> connectRequest_;
  bool disconnectRequest_ = false;
  bool closeDone_ = false;  // Close has run to its end
  std::promise<zulErr::Status> connectFinish_;
  std::vector<endToEndConnPtr> links_;  // of the current connect (cancelConnect, tests)

  std::stop_source closeChan_;
  std::stop_source connectStop_;
  std::jthread loader_;
  std::jthread task_;
  std::jthread tunReader_;
  std::vector<std::jthread> udpReaders_;
  std::jthread keepAlive_;
};

}  // namespace kwVpnClient
