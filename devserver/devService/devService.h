// The devserver's services assembled: one data directory (accounts database and
// session secret), one HTTP server with four listeners (account service, name
// lookup, analytics collector, web site), the two VPN servers, and the lookup
// answers pointing at the bound ports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devserver/devAuth/password.h"
#include "devserver/devAuth/secret.h"
#include "devserver/devHttp/devHttp.h"
#include "devserver/devStore/devStore.h"
#include "devserver/devVpn/devVpn.h"
#include "zul/zulErr/zulErr.h"

namespace devService {

struct Config {
  std::filesystem::path DataDir;
  std::string Host;       // bind address
  std::string Advertise;  // address put into lookup answers; empty: Host
  uint16_t AccountPort = 0;
  uint16_t LookupPort = 0;
  uint16_t CollectPort = 0;
  uint16_t WebPort = 0;
  std::string VpnHost;
  // Lookup answers to replace: name without the cluster prefix, comma-separated values.
  std::vector<std::pair<std::string, std::string>> Answers;
  devAuth::PasswordCost PasswordCost;
  devHttp::Options Http;
  // The VPN servers (Vpn.Host is taken from Host); none when off.
  bool VpnOn = true;
  devVpn::Config Vpn;
  devVpn::DeviceOpener VpnDevice;
};

// The build settings' ports and addresses.
Config DefaultConfig();

struct Ports {
  uint16_t Account = 0, Lookup = 0, Collect = 0, Web = 0;
  uint16_t VpnInChina = 0, VpnOutChina = 0;  // 0 when the VPN servers are off
};

// Makes the data directory (owner-only) when missing.
zulErr::Status PrepareDataDir(const std::filesystem::path& dir);
zulErr::Result<std::unique_ptr<devStore::Store>> OpenStore(const std::filesystem::path& dataDir);
zulErr::Result<devAuth::Key> LoadSessionSecret(const std::filesystem::path& dataDir);

class Services {
 public:
  static zulErr::Result<std::unique_ptr<Services>> Start(const Config& config);
  ~Services();

  Ports BoundPorts() const { return ports_; }
  void Stop();

  struct Parts;

 private:
  Services() = default;
  std::unique_ptr<Parts> parts_;
  std::unique_ptr<devHttp::Server> server_;
  std::unique_ptr<devVpn::Servers> vpn_;
  Ports ports_;
};

// {"Account":20017,"Lookup":20018,"Collect":20019,"Web":20016,"VpnInChina":31004,
// "VpnOutChina":31005}, written under a
// temporary name and renamed, so a reader never sees half of it.
zulErr::Status WritePortsFile(const std::filesystem::path& file, const Ports& ports);

}  // namespace devService
