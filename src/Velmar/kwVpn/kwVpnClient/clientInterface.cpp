/*
 * Implements the VPN client state machine. User calls record the wished status (expectStatus_)
 * and, when the current status allows, take syncLocker and run syncStatus, which moves the session
 * toward that wish. Sessions call back through reConnect and connOnError, and those callbacks act
 * only while the caller is still the current session. Status fields change under statusLocker, and
 * the request's callbacks run after it is released. Replaced sessions wait in retired_ until they
 * report Ended.
 */
#include "Velmar/kwVpn/kwVpnClient/clientInterface.h"

#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulLog/zulLog.h"

namespace kwVpnClient {

using kwVpnCommon::DebugLog;
namespace st {
const VpnClientStatus Connected{kwVpnCommon::VpnClientStatusConnected};
const VpnClientStatus Connecting{kwVpnCommon::VpnClientStatusConnecting};
const VpnClientStatus DisConnected{kwVpnCommon::VpnClientStatusDisConnected};
const VpnClientStatus DisConnecting{kwVpnCommon::VpnClientStatusDisConnecting};
}  // namespace st

// The checks run in order on the text changed so far, so one text can match several. For example,
// "connection refused, i/o timeout" first gets the refused prefix, then the timeout prefix in
// front of that. ENETUNREACH, SessionIdNot and the tunnel-device texts replace the original text
// entirely.
std::string InnerOnErrorText(std::string t) {
  auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
  if (has("ENETUNREACH")) {
    t = "网络连接失败,您的设备没有打开wifi或3g或有线网络.\n Network is unreachable";
  }
  if (has("connection refused")) t = "网络连接失败,请联系开发人员\n " + t;
  if (has("i/o timeout")) t = "网络连接失败,连接超时 \n" + t;
  if (has("SessionIdNot")) t = "超出账号连接限制,您已被断开连接. \n";
  if (has("cannot find the file specified") || has("can not found tap guid")) {
    t = "EstablishTunError";
  }
  return t;
}

client::client(SessionOptions opts) : opts_(std::move(opts)) {}

// Sessions are taken out under syncLocker but destroyed after it is released. A session task
// blocked in reConnect or connOnError can then take the lock, find no current session and return,
// so joining that task cannot deadlock.
client::~client() {
  {
    // A reconnect that dials without end would hold syncLocker for ever.
    std::lock_guard lock(statusLocker_);
    expectStatus_ = st::DisConnected;
    if (reconnecting_) reconnecting_->CancelConnect();
  }
  std::shared_ptr<oneConnectionClient> cur;
  std::vector<std::shared_ptr<oneConnectionClient>> old;
  {
    std::lock_guard lock(syncLocker_);
    cur = std::move(currentOneConnectionClient_);
    old = std::move(retired_);
  }
  {
    std::lock_guard lock(statusLocker_);
    reconnecting_.reset();
  }
  cur.reset();  // a running session is disconnected and joined by its destructor
  old.clear();
}

VpnClientStatus client::getCurrentStatus() {
  std::lock_guard lock(statusLocker_);
  return currentStatus_;
}

VpnClientStatus client::GetExpectStatus() {
  std::lock_guard lock(statusLocker_);
  return expectStatus_;
}

std::string client::getLastError() {
  std::lock_guard lock(statusLocker_);
  return lastError_;
}

void client::setExpectStatus(const VpnClientStatus& s) {
  std::lock_guard lock(statusLocker_);
  expectStatus_ = s;
}

VpnClientRequest client::GetRequest() {
  std::lock_guard lock(statusLocker_);
  return req_;
}

std::shared_ptr<oneConnectionClient> client::CurrentSessionForTest() {
  std::lock_guard lock(syncLocker_);
  return currentOneConnectionClient_;
}

void client::connect(VpnClientRequest req) {
  std::unique_lock lock(statusLocker_);
  req_ = std::move(req);
  DebugLog(2, "VpnClient", "[vpnClient.connect] UI request connect");
  expectStatus_ = st::Connected;
  // Here only the wish is recorded. During DisConnecting, the running syncStatus loop sees the
  // Connected wish after it reaches DisConnected and connects again.
  if (currentStatus_ == st::Connected || currentStatus_ == st::Connecting ||
      currentStatus_ == st::DisConnecting) {
    VpnClientStatus cur = currentStatus_;
    lock.unlock();
    DebugLog(1, "VpnClient", "[vpnClient.connect] UI request connect canneled ", cur.String());
    return;
  }
  currentStatus_ = st::Connecting;
  lock.unlock();
  DebugLog(2, "VpnClient", "[vpnClient.connect] UI request syncLocker.Lock before");
  std::lock_guard sync(syncLocker_);
  DebugLog(2, "VpnClient", "[vpnClient.connect] UI request syncLocker.Lock after");
  syncStatus();
}

void client::disConnect() {
  DebugLog(2, "VpnClient", "[kwAndroid.disConnect] UI request disConnect");
  std::unique_lock lock(statusLocker_);
  expectStatus_ = st::DisConnected;
  // A reconnect in progress would dial for ever: stop its tries.
  std::shared_ptr<oneConnectionClient> reconnecting = reconnecting_;
  // While Connecting, only an automatic reconnect can be stopped. A user's first connect keeps
  // dialing and ends Connected, even though the wish is now DisConnected.
  if (currentStatus_ == st::DisConnected || currentStatus_ == st::Connecting ||
      currentStatus_ == st::DisConnecting) {
    VpnClientStatus cur = currentStatus_;
    lock.unlock();
    if (reconnecting) {
      reconnecting->CancelConnect();
      // Taking syncLocker after the cancel makes this call return only after the reconnect has
      // ended. syncStatus then closes whatever the reconnect left open.
      std::lock_guard sync(syncLocker_);
      syncStatus();
      return;
    }
    DebugLog(1, "VpnClient", "[kwAndroid.disConnect] UI request disConnect canneled ",
             cur.String());
    return;
  }
  currentStatus_ = st::DisConnecting;
  lock.unlock();
  if (reconnecting) reconnecting->CancelConnect();
  std::lock_guard sync(syncLocker_);
  syncStatus();
}

// The caller must hold syncLocker. The DisConnected branch loops, so a connect recorded meanwhile
// is served. The Connected branch makes a single attempt, and a failed attempt sets the wish to
// DisConnected, which ends the loop.
void client::syncStatus() {
  for (;;) {
    VpnClientStatus expect, current;
    {
      std::lock_guard lock(statusLocker_);
      expect = expectStatus_;
      current = currentStatus_;
    }
    if (expect == current) return;
    if (expect == st::Connected) {
      (void)innerConnect(true);
      return;
    }
    if (expect == st::DisConnected) {
      DebugLog(2, "VpnClient", "[kwAndroid.disconnect] goVpnCloser start");
      if (currentOneConnectionClient_) {
        setCurrentStatus(st::DisConnecting);
        currentOneConnectionClient_->disconnect();
        retire(std::move(currentOneConnectionClient_));
        currentOneConnectionClient_.reset();
      }
      setCurrentStatus(st::DisConnected);
      DebugLog(2, "VpnClient", "[kwAndroid.disconnect] goVpnCloser finish");
      continue;
    }
    zulErr::Panic("impossible path " + expect.String());
  }
}

void client::retire(std::shared_ptr<oneConnectionClient> s) {
  // Sessions whose tasks have all ended are joined and dropped here; the one
  // running this code (a reconnect) has not ended and stays.
  std::erase_if(retired_, [](const auto& r) { return r->Ended(); });
  if (s) retired_.push_back(std::move(s));
}

// The new session becomes current before it dials. From then on, a late reConnect or connOnError
// from the old session finds itself replaced and returns.
zulErr::Status client::innerConnect(bool isFirstConn) {
  auto s = std::make_shared<oneConnectionClient>(*this, opts_);
  retire(std::move(currentOneConnectionClient_));
  currentOneConnectionClient_ = s;
  // Only reconnects are published in reconnecting_, which is what disConnect cancels. A first
  // connect cannot be stopped this way.
  if (!isFirstConn) {
    std::lock_guard lock(statusLocker_);
    if (expectStatus_ != st::Connected) {
      // The user disconnected meanwhile: this reconnect gives way.
      return zulErr::Fail("[vpnClient.reConnect] canceled");
    }
    reconnecting_ = s;
  }
  setCurrentStatus(st::Connecting);
  auto r = s->connect(isFirstConn);
  {
    std::lock_guard lock(statusLocker_);
    // The pointer is cleared only if it still points to this session, so a newer entry is never
    // dropped.
    if (reconnecting_ == s) reconnecting_.reset();
  }
  if (r) {
    setCurrentStatus(st::Connected);
    return {};
  }
  setCurrentStatus(st::DisConnected);
  setExpectStatus(st::DisConnected);
  // A failed automatic reconnect reports no error text; only the status falls to DisConnected.
  if (isFirstConn) innerOnError(r.error().Message());
  return r;
}

void client::reConnect(oneConnectionClient* caller) {
  std::lock_guard sync(syncLocker_);
  // A newer connect made another session current: the closed caller gives way.
  if (currentOneConnectionClient_.get() != caller) return;
  // innerConnect's result is ignored because syncStatus settles whatever wish is left afterwards.
  if (GetExpectStatus() == st::Connected) (void)innerConnect(false);
  // A disconnect that came in meanwhile (before the reconnect took the lock, or
  // while it connected) is served now, so no tunnel outlives the user's wish.
  syncStatus();
}

// When this session is current, its error ends the tunnel. The wish is set to DisConnected so that
// no later syncStatus call reconnects it.
void client::connOnError(oneConnectionClient* caller, const std::string& text) {
  std::lock_guard sync(syncLocker_);
  if (currentOneConnectionClient_.get() != caller) {
    DebugLog(1, "VpnClient", "[vpnClient.connOnError] error of a replaced session ignored ", text);
    return;
  }
  setCurrentStatus(st::DisConnected);
  setExpectStatus(st::DisConnected);
  innerOnError(text);
}

// The callback is copied under statusLocker and called after the lock is released. It may
// therefore call getLastError or getCurrentStatus without deadlocking on the non-recursive mutex.
void client::innerOnError(const std::string& text) {
  std::string mapped = InnerOnErrorText(text);
  std::function<void(const std::string&)> onError;
  {
    std::lock_guard lock(statusLocker_);
    lastError_ = mapped;
    onError = req_.OnError;
  }
  if (onError) onError(mapped);
}

// Entering Connecting clears lastError_, so a new attempt never shows the previous attempt's
// error. For example, a failed reconnect leaves getLastError empty.
void client::setCurrentStatus(const VpnClientStatus& s) {
  DebugLog(1, "VpnClient", "[kwAndroid.setCurrentStatus] status:", s.String());
  std::function<void(const VpnClientStatus&)> cb;
  {
    std::lock_guard lock(statusLocker_);
    currentStatus_ = s;
    if (s == st::Connecting) lastError_.clear();
    cb = req_.OnStatusChange;
  }
  if (cb) cb(s);
}

}  // namespace kwVpnClient
