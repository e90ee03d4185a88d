#include <array>
#include <cstring>
#include <string>

#include "zul/zulBinary/zulBinary.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulNet/zulTapTun/windowsTun.h"

namespace zulTapTun {
namespace {

// Device control buffers are 32-bit words in machine order; an address is
// its four bytes as they stand in the address.
template <size_t N>
struct words {
  std::array<uint8_t, 4 * N> bytes{};
  void address(size_t i, const zulNet::IP& ip) { std::memcpy(&bytes[4 * i], ip.Bytes(), 4); }
  void number(size_t i, uint32_t v) { zulBinary::PutUint32LE(&bytes[4 * i], v); }
  uint32_t number(size_t i) const { return zulBinary::Uint32LE(&bytes[4 * i]); }
};

zulNet::IP mustV4(const zulNet::IP& ip, const char* field) {
  auto v4 = ip.To4();
  if (!v4) zulErr::Panic("[CreateIpv4Tun] " + std::string(field) + " is not an IPv4 address");
  return *v4;
}

void mustControl(TapSystem& sys, void* device, uint32_t code, std::span<uint8_t> buf) {
  zulErr::PanicIfError(sys.DeviceIoControl(device, code, buf));
}

}  // namespace

void mustCreateIpv4Tun(CreateIpv4TunContext& ctx, TapSystem& sys) {
  zulNet::IP srcIp = mustV4(ctx.SrcIp, "SrcIp");
  zulNet::IP firstIp = mustV4(ctx.FirstIp, "FirstIp");
  zulNet::IP dhcpServerIp = mustV4(ctx.DhcpServerIp, "DhcpServerIp");
  zulNet::IP mask = mustV4(ctx.Mask, "Mask");

  DeviceGuidAndActualName found = zulErr::Must(GetDeviceGuidAndActualName(sys));
  const std::string& guid = found.deviceGuid;
  const std::string& name = found.actualName;

  // Owned here until the Tun takes it: a failing step below closes it.
  zulSys::UniqueWinHandle fd =
      zulErr::Must(sys.CreateDeviceFile("\\\\.\\Global\\" + guid + ".tap"));

  words<3> versionInfo;
  mustControl(sys, fd.get(), kTapIoctlGetVersion, versionInfo.bytes);
  uint32_t major = versionInfo.number(0), minor = versionInfo.number(1),
           debug = versionInfo.number(2);
  if (major != 9 && minor != 21) {
    zulErr::Panic("[NewTunNoName] unknow tap-win version " + std::to_string(major) + "." +
                  std::to_string(minor) + "." + std::to_string(debug));
  }

  zulErr::PanicIfError(
      sys.RunCommand({"netsh", "interface", "ipv4", "set", "address", name, "dhcp"}));

  words<3> tunStatus;
  tunStatus.address(0, srcIp);
  tunStatus.address(1, firstIp);
  tunStatus.address(2, mask);
  mustControl(sys, fd.get(), kTapIoctlConfigTun, tunStatus.bytes);

  words<4> dhcpServerConfig;
  dhcpServerConfig.address(0, srcIp);
  dhcpServerConfig.address(1, mask);
  dhcpServerConfig.address(2, dhcpServerIp);
  dhcpServerConfig.number(3, kDhcpLeaseSeconds);
  mustControl(sys, fd.get(), kTapIoctlConfigDhcpMasq, dhcpServerConfig.bytes);

  words<1> setConnected;
  setConnected.number(0, 1);
  mustControl(sys, fd.get(), kTapIoctlSetMediaStatus, setConnected.bytes);

  // Whatever this gives, even a failure to start, changes nothing.
  (void)sys.RunCommand(
      {"C:\\WINDOWS\\system32\\netsh.exe", "interface", "ip", "delete", "arp", name});

  // The renewal runs beside the rest; the device owns it from step 12 on,
  // and until then a failing step waits for it here (it uses `sys`).
  std::jthread renew([&sys, guid] {
    auto st = DHCPRenew(guid, sys);
    if (!st) zulLog::Log("error", "DHCPRenew fail", st.error().Message());
  });

  zulErr::PanicIfError(sys.RunCommand({"netsh", "interface", "ipv4", "set", "subinterface", name,
                                       "mtu=" + std::to_string(ctx.Mtu), "store=persistent"}));
  zulErr::PanicIfError(sys.RunCommand({"netsh", "interface", "ipv6", "delete", "interface", name}));

  auto tun = std::make_shared<Tun>(std::move(fd), std::move(renew));
  uint32_t index = zulErr::Must(GetAdapterIndexByGuid(guid, sys));
  zulNet::NetDevice dev = zulErr::Must(sys.GetNetDeviceByIndex(static_cast<int>(index)));
  ctx.ReturnTun = std::move(tun);
  ctx.ReturnDev = std::move(dev);
}

}  // namespace zulTapTun
