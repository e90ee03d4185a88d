/*
 * Starts the devserver's two UDP VPN servers and, when a network namespace is named for one, gives
 * that server a kernel tunnel device opened inside that namespace. Servers::Start builds each
 * server through startOne, which plugs the accounts in as authorizer and traffic counter and asks
 * the DeviceOpener for a device. OpenTunnelDevice is one such opener: it uses RunInNetns to create
 * the tun device on a short-lived thread that has joined /run/netns/<name>. The in-China server
 * starts first, and Stop stops both in that same order.
 */
#include "devserver/devVpn/devVpn.h"

#include <fcntl.h>
#include <sched.h>

#include <cerrno>
#include <thread>

#include "zul/zulLog/zulLog.h"
#include "zul/zulNet/zulTapTun/taptun.h"
#include "zul/zulSys/UniqueHandle.h"
#include "zul/zulSys/zulSys.h"
#include "zulSettings/Settings.h"

namespace devVpn {

Config DefaultConfig() {
  Config c;
  // Only the host and the two ports come from the build settings; the namespaces stay empty, so a
  // server started from this config opens no device.
  c.Host = std::string(zulSettings::devListenHost);
  c.InChinaPort = static_cast<uint16_t>(zulSettings::devVpnInChinaPort);
  c.OutChinaPort = static_cast<uint16_t>(zulSettings::devVpnOutChinaPort);
  return c;
}

zulErr::Status RunInNetns(const std::string& name, const std::function<void()>& fn) {
  // Rejecting slashes and the dot names keeps the opened path a direct entry of /run/netns; an
  // empty name would open the directory itself.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return zulErr::Fail("[devVpn] bad namespace name: " + name);
  }
  const std::string path = "/run/netns/" + name;
  zulSys::UniqueFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns) return zulErr::Fail("[devVpn] open " + path + ": " + zulSys::SystemErrorText(errno));
  zulErr::Status result;
  // A thread of its own: the namespace it joins is its own, not the process's.
  std::thread([&] {
    // setns changes only the calling thread's namespace, so the process's other threads are
    // untouched; if joining fails, fn is never run.
    if (::setns(ns.get(), CLONE_NEWNET) != 0) {
      result =
          zulErr::Fail("[devVpn] join namespace " + name + ": " + zulSys::SystemErrorText(errno));
      return;
    }
    fn();
  }).join();
  // result is written only by the thread and read after join, so no lock is needed; ns stays open
  // until this function returns.
  return result;
}

zulErr::Result<zulNet::PacketDevicePtr> OpenTunnelDevice(const std::string& netns,
                                                         const devVpnCore::PoolConfig& pool) {
  const auto& a = pool.ServerAddr;
  const auto& n = pool.Network;
  // The pool's network and prefix length become CIDR text, for example "<network>/16", so
  // ParseCIDR yields both the first address and the mask.
  auto net = zulNet::ParseCIDR(kwVpnPacket::Ip4String(n) + "/" + std::to_string(pool.PrefixLen));
  if (!net) return zulErr::Fail(net.error());
  zulTapTun::CreateIpv4TunContext ctx;
  // The device's own address is the pool's server address, and FirstIp with Mask cover the whole
  // pool, so the kernel routes every session address into the device.
  ctx.SrcIp = zulNet::IP::V4(a[0], a[1], a[2], a[3]);
  ctx.FirstIp = net->ip;
  ctx.Mask = net->mask;
  ctx.Mtu = kDeviceMtu;
  zulErr::Status opened;
  // There are two separate outcomes: ran reports a failure to enter the namespace, and opened
  // reports the device creation inside it. The namespace one is checked first.
  auto ran = RunInNetns(netns, [&] { opened = zulTapTun::CreateIpv4Tun(ctx); });
  if (!ran) return zulErr::Fail(ran.error());
  if (!opened) return zulErr::Fail(opened.error());
  zulLog::Log("devserver", "[devVpn] device", netns, ctx.ReturnDev.String());
  // ReturnTun was filled on the namespace thread; the device stays in that namespace after the
  // thread ends.
  return ctx.ReturnTun;
}

namespace {

// Builds one server's options and starts it; name only labels log lines and errors.
zulErr::Result<std::unique_ptr<devVpnCore::UdpVpnServer>> startOne(
    const std::string& name, const Config& config, uint16_t port, const std::string& netns,
    devAccount::Accounts& accounts, const DeviceOpener& open) {
  devVpnCore::ServerOptions so;
  so.Listen = zulNet::JoinHostPort(config.Host, port);
  so.Core.CountInterval = config.CountInterval;
  so.Core.ServerFullText = std::string(devAccount::kServiceUnavailable);
  // Both lambdas hold a reference to accounts, so accounts must outlive the server. A successful
  // AdmitTunnel becomes a Grant of account id and connection limit; its error passes through
  // unchanged.
  so.Core.Authorize = [&accounts](const std::string& id,
                                  const std::string& sk) -> zulErr::Result<devVpnCore::Grant> {
    auto a = accounts.AdmitTunnel(id, sk);
    if (!a) return zulErr::Fail(a.error());
    return devVpnCore::Grant{a->Id, a->ConnectionLimit};
  };
  so.Core.CountTraffic = [&accounts](const std::string& account, int64_t bytes) {
    return accounts.CountTunnelTraffic(account, bytes);
  };
  if (!netns.empty()) {
    // A named namespace with no opener fails the start rather than running without a device.
    if (!open)
      return zulErr::Fail("[devVpn] " + name + ": no tunnel device for namespace " + netns);
    auto dev = open(netns, config.Pool);
    if (!dev)
      return zulErr::Fail("[devVpn] " + name + " device in " + netns + ": " +
                          dev.error().Message());
    so.Device = *dev;
    // The pool is set only together with a device.
    so.Core.Pool = config.Pool;
  } else {
    zulLog::Log("devserver", "[devVpn] no tunnel device: data packets are dropped", name);
  }
  auto s = devVpnCore::UdpVpnServer::Start(std::move(so));
  if (!s) return zulErr::Fail("[devVpn] " + name + ": " + s.error().Message());
  zulLog::Log("devserver", "[devVpn] server", name, (*s)->Addr(), netns);
  return s;
}

}  // namespace

zulErr::Result<std::unique_ptr<Servers>> Servers::Start(const Config& config,
                                                        devAccount::Accounts& accounts,
                                                        const DeviceOpener& open) {
  std::unique_ptr<Servers> s(new Servers());
  auto in = startOne("in-China", config, config.InChinaPort, config.InChinaNetns, accounts, open);
  // On either failure the partly built s is destroyed on return, and its destructor stops any
  // server already started.
  if (!in) return zulErr::Fail(in.error());
  s->in_ = std::move(*in);
  auto out =
      startOne("out-of-China", config, config.OutChinaPort, config.OutChinaNetns, accounts, open);
  if (!out) return zulErr::Fail(out.error());
  s->out_ = std::move(*out);
  return s;
}

Servers::~Servers() {
  Stop();
}

// Either pointer may be null when Start failed partway.
void Servers::Stop() {
  if (in_) in_->Stop();
  if (out_) out_->Stop();
}

}  // namespace devVpn
