// The VPN client state machine: connect, disConnect, getCurrentStatus and
// getLastError are the four calls through which the rest of the program starts
// and stops the tunnel. The program has one instance, made and owned by its
// application object with the real session options (kwVpnClientDefaults) and
// handed to the web view and the status of the pages.
//
// Locks: syncLocker serialises connects, disconnects and automatic reconnects
// and is held for their whole duration; statusLocker guards expectStatus,
// currentStatus, lastError and the request, is taken after syncLocker and is
// never held across a callback or a session call.
//
// A disconnect that meets an automatic reconnect wins, and never waits for a
// reconnect that cannot end:
// - before the reconnect takes syncLocker (the status still "Connected"), the
//   disconnect runs first and the reconnect then finds its session no longer
//   current and gives way;
// - while the reconnect dials (status "Connecting"), DisConnect stops its dial
//   tries, so the reconnect fails at once (no error text) and DisConnect,
//   which then gets syncLocker, finds nothing left to do;
// - when the reconnect is past its dial, DisConnect waits for it; the
//   reconnect then serves the "DisConnected" wish before releasing syncLocker,
//   closing the session it just made.
//
// A session that ends itself asks for a reconnect or reports its error under
// syncLocker, and only for as long as it is the current session: a disconnect
// or a newer connect that came first has dealt with it, so its late report
// never marks a newer tunnel down. A disconnect that holds syncLocker while the
// session closes itself waits for that close only (not for the session task,
// which waits for syncLocker). The same holds for a reconnect that undoes
// itself and for the destruction of the state machine, which take the same
// paths.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Velmar/kwVpn/kwVpnClient/client.h"
#include "Velmar/kwVpn/kwVpnCommon/clientInterface.h"

namespace kwVpnClient {

using kwVpnCommon::VpnClientRequest;
using kwVpnCommon::VpnClientStatus;

// The user-facing text of a technical error text (the mapping table in order).
std::string InnerOnErrorText(std::string t);

class client : public clientManager {
 public:
  explicit client(SessionOptions opts = {});
  ~client() override;
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  void connect(VpnClientRequest req);
  void disConnect();
  VpnClientStatus getCurrentStatus();
  std::string getLastError();
  VpnClientStatus GetExpectStatus();

  // clientManager
  VpnClientRequest GetRequest() override;
  void reConnect(oneConnectionClient* caller) override;
  void connOnError(oneConnectionClient* caller, const std::string& text) override;

  // For tests: the current session, if any.
  std::shared_ptr<oneConnectionClient> CurrentSessionForTest();

 private:
  void syncStatus();
  zulErr::Status innerConnect(bool isFirstConn);
  void innerOnError(const std::string& text);
  void setCurrentStatus(const VpnClientStatus& s);
  void setExpectStatus(const VpnClientStatus& s);
  void retire(std::shared_ptr<oneConnectionClient> s);

  SessionOptions opts_;
  VpnClientStatus expectStatus_;
  VpnClientStatus currentStatus_{kwVpnCommon::VpnClientStatusDisConnected};
  std::mutex statusLocker_;
  std::mutex syncLocker_;
  VpnClientRequest req_;
  std::string lastError_;
  // Under syncLocker, also read under statusLocker by DisConnect to stop a
  // running reconnect.
  std::shared_ptr<oneConnectionClient> currentOneConnectionClient_;
  std::shared_ptr<oneConnectionClient> reconnecting_;          // under statusLocker
  std::vector<std::shared_ptr<oneConnectionClient>> retired_;  // under syncLocker
};

}  // namespace kwVpnClient
