// Windows only (portable code includes taptun.h): the TAP-Windows adapter.
//
// CreateIpv4Tun finds the adapter in the registry (the first adapter of
// component "tap0901" under the network adapter class that also has a
// connection name), opens its device file, switches the driver into
// point-to-point IPv4 mode with the link's addresses and its DHCP answer,
// sets the interface with netsh and hands back the open device and the
// adapter's network-device record. The driver settings and the netsh settings
// stay in the system after the device is closed.
//
// Everything the creation asks of the system goes through TapSystem: the
// real one calls the registry, kernel32, iphlpapi and the command runner;
// tests record the calls.
//
// Threads: Tun's Read and Write may run at the same time on different
// threads, each call with its own event and overlapped record; Close wakes
// them. The DHCP renewal of a creation runs on a task that the device owns:
// closing or dropping the device waits for it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/conn.h"
#include "zul/zulNet/netDevice.h"
#include "zul/zulNet/zulTapTun/taptun.h"
#include "zul/zulSys/UniqueHandle.h"

namespace zulTapTun {

// The network adapter class and the control panel's network connections.
inline constexpr std::string_view kAdapterClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
inline constexpr std::string_view kNetworkConnectionsKey =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
inline constexpr std::string_view kTapComponentId = "tap0901";

// The driver's device control codes.
inline constexpr uint32_t kTapIoctlGetVersion = 0x220008;
inline constexpr uint32_t kTapIoctlConfigTun = 0x220028;
inline constexpr uint32_t kTapIoctlConfigDhcpMasq = 0x22001C;
inline constexpr uint32_t kTapIoctlSetMediaStatus = 0x220018;
// Lease of the driver's DHCP answer: 365 days.
inline constexpr uint32_t kDhcpLeaseSeconds = 31536000;

// One network connection as the control panel lists it.
struct PanelReg {
  std::string Name;  // display name ("Local Area Connection 2")
  std::string Guid;  // the adapter's instance GUID in braces
  bool operator==(const PanelReg&) const = default;
};

// The adapter name of IpRenewAddress: "\DEVICE\TCPIP_" and the GUID in 256
// UTF-16 units, the last always zero.
inline constexpr size_t kAdapterNameUnits = 256;
static_assert(sizeof(wchar_t) == 2);
using AdapterName = std::array<wchar_t, kAdapterNameUnits>;

struct IP_ADAPTER_INDEX_MAP {
  uint32_t Index = 0;
  AdapterName Name{};
};

// A registry key opened for reading.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  virtual zulErr::Result<std::vector<std::string>> SubKeyNames() = 0;
  virtual zulErr::Result<std::string> StringValue(const std::string& name) = 0;
};

class TapSystem {
 public:
  virtual ~TapSystem() = default;
  // HKEY_LOCAL_MACHINE\path, for reading.
  virtual zulErr::Result<std::unique_ptr<RegistryKey>> OpenLocalMachineKey(
      const std::string& path) = 0;
  // The device file: read and write access, no sharing, existing only, a
  // system file opened for overlapped I/O.
  virtual zulErr::Result<zulSys::UniqueWinHandle> CreateDeviceFile(const std::string& path) = 0;
  // One device control call; buf is both the input and the output
  // (buf.size() bytes each way).
  virtual zulErr::Status DeviceIoControl(void* device, uint32_t code, std::span<uint8_t> buf) = 0;
  // A command through the command runner, a non-zero exit status not being
  // a failure (only a command that cannot be started is).
  virtual zulErr::Status RunCommand(const std::vector<std::string>& argv) = 0;
  // iphlpapi's calls; their return codes.
  virtual uint32_t GetAdapterIndex(AdapterName& name, uint32_t* index) = 0;
  virtual uint32_t IpRenewAddress(IP_ADAPTER_INDEX_MAP& map) = 0;
  // The network-device record of an interface index.
  virtual zulErr::Result<zulNet::NetDevice> GetNetDeviceByIndex(int index) = 0;
};

// The machine itself (process-wide, stateless).
TapSystem& SystemTapSystem();

// Finding the adapter.

// GUIDs of the adapters of component "tap0901", in the class key's order. A
// class subkey that cannot be opened is reported on standard output and
// skipped; any other registry failure is raised.
std::vector<std::string> MustGetTapReg(TapSystem& sys = SystemTapSystem());
// The network connections with a name; a connection without its
// "Connection" key is reported on standard output and skipped.
std::vector<PanelReg> MustGetPanelReg(TapSystem& sys = SystemTapSystem());

struct DeviceGuidAndActualName {
  std::string deviceGuid;
  std::string actualName;
};
// The first TAP adapter (class key order) with a connection name. Errors:
// "can not found tap guid", "can not GetDeviceGuidAndActualName()", and the
// registry's own.
zulErr::Result<DeviceGuidAndActualName> GetDeviceGuidAndActualName(
    TapSystem& sys = SystemTapSystem());

// Adapter index and DHCP renewal.

AdapterName GetAdapterNameByGuid(std::string_view guid);
// Prints "GetAdapterIndexByGuid Error" on failure.
zulErr::Result<uint32_t> GetAdapterIndexByGuid(std::string_view guid,
                                               TapSystem& sys = SystemTapSystem());
zulErr::Result<IP_ADAPTER_INDEX_MAP> NewIP_ADAPTER_INDEX_MAP(std::string_view guid,
                                                             TapSystem& sys = SystemTapSystem());
zulErr::Status DHCPRenew(std::string_view guid, TapSystem& sys = SystemTapSystem());

// The creation over a given system. The device handle is closed again when a
// later step fails.
void mustCreateIpv4Tun(CreateIpv4TunContext& ctx, TapSystem& sys);

// The open device: one IPv4 packet per Read and per Write, overlapped I/O on
// the device handle with one event per call and no allocation.
//
// Close cancels the I/O in progress (CancelIoEx), waits for the calls to
// return and then closes the handle, so a new device can be opened at once
// (the device file allows one opener). A call that comes after Close, or that
// Close interrupted, fails with "bad file descriptor". Close then waits for
// the DHCP renewal the device owns. Close runs once; later calls are no-ops.
class Tun final : public zulNet::PacketDevice {
 public:
  explicit Tun(zulSys::UniqueWinHandle fd, std::jthread dhcpRenew = {});
  ~Tun() override;

  zulErr::Result<size_t> Read(std::span<uint8_t> buf) override;
  zulErr::Result<size_t> Write(std::span<const uint8_t> packet) override;
  zulErr::Status Close() override;

 private:
  zulErr::Result<size_t> transfer(bool write, void* data, size_t n);
  void* enter();
  void leave();

  std::mutex mu_;
  std::condition_variable drained_;
  std::atomic<bool> closed_{false};
  int inFlight_ = 0;            // calls between enter and leave
  zulSys::UniqueWinHandle fd_;  // not changed while inFlight_ > 0
  std::jthread dhcpRenew_;
};

}  // namespace zulTapTun
