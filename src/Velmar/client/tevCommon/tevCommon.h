// The client's session state: the logged-in user's record, the China-route
// choice and the machine identifier, all kept in the process's default store
// under fixed keys; the status the window and pages show; the update-box flag.
//
// Nothing here keeps state in memory except ShowUpdateMessage and the status
// reader: every read goes to the store. Called from control-server request
// tasks and from the VPN client's status callback; the store serialises each
// Get and Set.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "Velmar/kwVpn/kwVpnCommon/clientInterface.h"
#include "Velmar/tevVpnAccount/tevVpnAccountClient/tevVpnAccountClient.h"
#include "zul/zulErr/zulErr.h"

namespace Generated {
class Generated;
}

namespace tevCommon {

inline constexpr std::string_view kFrontUserInfoKey = "FrontUserInfo";
inline constexpr std::string_view kIsChinaRouteKey = "IsChinaRoute";
inline constexpr std::string_view kWindowsUUIDKey = "WindowsUUID";

struct UiStatus {
  kwVpnCommon::VpnClientStatus ConnectStatus;
  std::string LastError;
  bool IsChinaRoute = false;
};

struct UUID {
  std::string ID;
  std::string Type;  // always "Windows"
};

// True from process start until the user postpones the update once.
inline std::atomic<bool> ShowUpdateMessage{true};

// Where the VPN client's status comes from: the application object installs a
// reader over its tunnel client while it runs. Without one the status is
// "DisConnected" with no error.
class VpnStatusReader {
 public:
  virtual ~VpnStatusReader() = default;
  virtual kwVpnCommon::VpnClientStatus GetCurrentStatus() = 0;
  virtual std::string GetLastError() = 0;
};
void SetVpnStatusReader(std::shared_ptr<VpnStatusReader> reader);

UiStatus GetUiStatus();
// The cached web site address ("OfficialWebsiteSchemeAndAddr"); "" when none.
std::string GetOfficialWebsiteUrl();

void MustSetFrontUserInfo(const tevVpnAccountClient::FrontUserInfo& info);
zulErr::Result<tevVpnAccountClient::FrontUserInfo> GetFrontUserInfo();
void MustDelFrontUserInfo();
void MustSetIsChinaRoute(bool isChinaRoute);
bool GetIsChinaRoute();
// Asks the account service for the stored user's current record and stores it.
zulErr::Status ReloadFrontUserInfo();

UUID MustGetUUID();
// The stored machine identifier; on first use it is read from the machine
// (Windows: the output of "wmic csproduct get uuid"; Linux: the machine's
// product UUID, else its machine id), trimmed at both ends and stored.
std::string MustGetWindowsUUID();

// This package's resource set (tray images), built and initialised once.
Generated::Generated& GettevCommonViewResource();

// Tests replace the machine's identifier source; nullptr restores it.
void SetMachineIdentifierSourceForTest(std::function<zulErr::Result<std::string>()> source);

// Platform part: the raw identifier text of this machine.
zulErr::Result<std::string> MachineIdentifierOutput();
// Linux: the firmware's product UUID file, else the installation's machine id
// file (the first with text in it); what MachineIdentifierOutput reads there.
zulErr::Result<std::string> MachineIdentifierFromFiles(const std::string& productUuidPath,
                                                       const std::string& machineIdPath);

}  // namespace tevCommon
