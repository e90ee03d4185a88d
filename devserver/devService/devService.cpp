/*
 * Assembles the devserver. Start prepares the data directory, opens the store and the session
 * secret, and builds the account, collector, web and RPC objects in a Parts block. It then starts
 * one HTTP server whose onBound callback fills the lookup table and offer from the bound ports,
 * and finally the VPN servers. Handlers reach Parts by reference, so Parts must outlive the
 * server. WritePortsFile publishes the bound ports.
 */
#include "devserver/devService/devService.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "devserver/devAccount/devAccountRpc.h"
#include "devserver/devAuth/sessionKeys.h"
#include "devserver/devCollect/devCollect.h"
#include "devserver/devLookup/devLookupRpc.h"
#include "devserver/devRpc/devRpc.h"
#include "devserver/devWeb/devWeb.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulNet/zulNet.h"
#include "zulSettings/Settings.h"

namespace devService {

namespace {

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Milliseconds since the Unix epoch, used as the collector's clock; the other parts get seconds.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Config DefaultConfig() {
  Config c;
  c.DataDir = std::string(zulSettings::devDataDirectory);
  c.Host = std::string(zulSettings::devListenHost);
  c.AccountPort = static_cast<uint16_t>(zulSettings::devAccountPort);
  c.LookupPort = static_cast<uint16_t>(zulSettings::devLookupPort);
  c.CollectPort = static_cast<uint16_t>(zulSettings::devCollectPort);
  c.WebPort = static_cast<uint16_t>(zulSettings::devWebPort);
  c.VpnHost = std::string(zulSettings::devVpnServerHost);
  c.PasswordCost = devAuth::DefaultPasswordCost();
  c.Http = devHttp::DefaultOptions();
  c.Vpn = devVpn::DefaultConfig();
  return c;
}

zulErr::Status PrepareDataDir(const std::filesystem::path& dir) {
  std::error_code ec;
  // An existing directory is used as it is, with its permissions untouched; only a newly made one
  // is set to owner-only. create_directories also makes any missing parents, which keep the
  // process umask.
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::create_directories(dir, ec);
  if (ec) return zulErr::Fail("data directory " + dir.string() + ": " + ec.message());
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return zulErr::Fail("data directory " + dir.string() + ": " + ec.message());
  return {};
}

zulErr::Result<std::unique_ptr<devStore::Store>> OpenStore(const std::filesystem::path& dataDir) {
  return devStore::Store::Open(dataDir / "accounts.db");
}

zulErr::Result<devAuth::Key> LoadSessionSecret(const std::filesystem::path& dataDir) {
  return devAuth::LoadOrCreateKeyFile(dataDir / "session.key");
}

// Everything the handlers use; it outlives the HTTP server that calls them.
struct Services::Parts {
  // Parts is the first member of Services, so it is destroyed last, after server_ and vpn_, and no
  // handler can run against freed parts.
  std::unique_ptr<devStore::Store> store;
  std::unique_ptr<devAuth::PasswordHasher> hasher;
  std::unique_ptr<devAuth::SessionKeys> keys;
  std::unique_ptr<devAccount::Accounts> accounts;
  std::unique_ptr<devCollect::Collector> collector;
  std::unique_ptr<devWeb::Site> site;
  std::unique_ptr<devRpc::Service> accountRpc;
  std::unique_ptr<devRpc::Service> lookupRpc;
  devLookup::Table table;
  devAccount::Offer offer;
};

zulErr::Result<std::unique_ptr<Services>> Services::Start(const Config& config) {
  // Parts sits behind its own pointer, so its address, captured by the handlers, stays fixed even
  // when the returned pointer moves.
  std::unique_ptr<Services> s(new Services());
  s->parts_ = std::make_unique<Parts>();
  Parts& p = *s->parts_;
  if ((config.Host == "0.0.0.0" || config.Host == "::") && config.Advertise.empty()) {
    return zulErr::Fail("--advertise is needed when listening on a wildcard address");
  }
  if (auto r = PrepareDataDir(config.DataDir); !r) return std::unexpected(r.error());
  auto store = OpenStore(config.DataDir);
  if (!store) return std::unexpected(store.error());
  p.store = std::move(*store);
  auto secret = LoadSessionSecret(config.DataDir);
  if (!secret) return std::unexpected(secret.error());
  p.keys = std::make_unique<devAuth::SessionKeys>(*secret);
  p.hasher = std::make_unique<devAuth::PasswordHasher>(config.PasswordCost);
  p.accounts = std::make_unique<devAccount::Accounts>(*p.store, *p.hasher, *p.keys, nowSeconds);
  p.collector = std::make_unique<devCollect::Collector>(*p.store, nowMs);
  p.site = std::make_unique<devWeb::Site>(*p.store, *p.keys, nowSeconds);
  p.accountRpc = std::make_unique<devRpc::Service>(devAccount::ServiceKey());
  p.lookupRpc = std::make_unique<devRpc::Service>(devLookup::ServiceKey());
  // Functions are registered before the server starts, since devRpc's table is read-only once
  // serving.
  devAccount::Register(*p.accountRpc, *p.accounts, p.offer);
  devLookup::Register(*p.lookupRpc, p.table);

  std::vector<devHttp::Listener> listeners;
  // Listener order fixes the index each Port(i) call below returns: 0 account, 1 lookup, 2
  // collect, 3 web.
  listeners.push_back({config.Host, config.AccountPort, [&p](const devHttp::Request& r) {
                         if (r.Path() != "/ClientApi") return devHttp::Text(404, "not found");
                         return p.accountRpc->Handle(r);
                       }});
  listeners.push_back({config.Host, config.LookupPort, [&p](const devHttp::Request& r) {
                         if (r.Path() != "/") return devHttp::Text(404, "not found");
                         return p.lookupRpc->Handle(r);
                       }});
  listeners.push_back({config.Host, config.CollectPort,
                       [&p](const devHttp::Request& r) { return p.collector->Handle(r); }});
  listeners.push_back(
      {config.Host, config.WebPort, [&p](const devHttp::Request& r) { return p.site->Handle(r); }});

  // The answers name the bound ports, so they are made once the ports are known
  // and before the first request is taken.
  zulErr::Status answers;
  auto onBound = [&](const devHttp::Server& server) {
    s->ports_ = Ports{server.Port(0), server.Port(1), server.Port(2), server.Port(3)};
    std::string host = config.Advertise.empty() ? config.Host : config.Advertise;
    std::string web = "http://" + zulNet::JoinHostPort(host, s->ports_.Web);
    p.offer.OfficialWebsite = web;
    p.offer.VpnServerAddr = config.VpnHost;
    p.table = devLookup::Table::ForEndpoints(
        devLookup::Endpoints{std::string(devLookup::ClusterName()),
                             zulNet::JoinHostPort(host, s->ports_.Account), config.VpnHost, web});
    for (const auto& [name, values] : config.Answers) {
      // Only the first failing override is kept; later valid ones still apply, and the error ends
      // Start after the server is up.
      if (auto r = p.table.Override(name, values); !r && answers) answers = r;
    }
  };
  auto server = devHttp::Server::Start(std::move(listeners), config.Http, onBound);
  if (!server) return std::unexpected(server.error());
  // The server is stored before the answers are checked, so an early return destroys Services,
  // whose destructor stops the running server.
  s->server_ = std::move(*server);
  if (!answers) return std::unexpected(answers.error());
  if (config.VpnOn) {
    devVpn::Config vpn = config.Vpn;
    // The VPN servers bind to the same address as the HTTP listeners.
    vpn.Host = config.Host;
    auto servers = devVpn::Servers::Start(vpn, *p.accounts, config.VpnDevice);
    if (!servers) return std::unexpected(servers.error());
    s->vpn_ = std::move(*servers);
    // The VPN ports stay 0 in Ports when the VPN is off.
    s->ports_.VpnInChina = s->vpn_->InChinaPort();
    s->ports_.VpnOutChina = s->vpn_->OutChinaPort();
  }
  // Logs each final answer with its list as a JSON array.
  for (const auto& [key, list] : p.table.Entries()) {
    zulLog::Log("devserver", "lookup answer", key, nlohmann::json(list).dump());
  }
  return s;
}

Services::~Services() {
  Stop();
}

void Services::Stop() {
  // Stops the VPN servers first, then the HTTP server; either may be absent after a failed Start.
  if (vpn_) vpn_->Stop();
  if (server_) server_->Stop();
}

zulErr::Status WritePortsFile(const std::filesystem::path& file, const Ports& ports) {
  nlohmann::ordered_json j = {{"Account", ports.Account},       {"Lookup", ports.Lookup},
                              {"Collect", ports.Collect},       {"Web", ports.Web},
                              {"VpnInChina", ports.VpnInChina}, {"VpnOutChina", ports.VpnOutChina}};
  auto tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump() << "\n";
    if (!out) return zulErr::Fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) return zulErr::Fail("cannot write " + file.string() + ": " + ec.message());
  return {};
}

}  // namespace devService
