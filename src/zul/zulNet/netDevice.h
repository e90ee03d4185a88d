// The machine's network devices (adapters) with their addresses, as the route
// code and the tunnel device see them.
#pragma once

#include <string>
#include <vector>

#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/zulNet.h"

namespace zulNet {

// One network device. ipNetList holds every unicast address of the device in
// the order the system lists them, each with its on-link prefix as mask
// (IPv4: 4-byte address and mask; IPv6: 16 bytes); ipList is the same
// addresses without masks.
class NetDevice {
 public:
  NetDevice() = default;
  NetDevice(int index, std::string name, std::vector<IPNet> ipNetList, bool isPointToPoint = false);

  int GetIndex() const { return index_; }
  const std::string& GetName() const { return name_; }
  // The first IPv4 address; an empty IP when the device has none.
  const IP& GetFirstIpv4IP() const { return firstIpv4_; }
  const std::vector<IP>& GetIpList() const { return ipList_; }
  const std::vector<IPNet>& GetIpNetList() const { return ipNetList_; }
  bool IsPointToPoint() const { return isPointToPoint_; }
  // "zulNet.Interface index:3 name:eth0 ipList:["10.0.0.2"]" and " PointToPoint"
  // at the end when the flag is set.
  std::string String() const;

 private:
  int index_ = 0;
  std::string name_;
  std::vector<IP> ipList_;
  std::vector<IPNet> ipNetList_;
  IP firstIpv4_;
  bool isPointToPoint_ = false;
};

// Every device of the machine (the platform's list).
zulErr::Result<std::vector<NetDevice>> GetNetDeviceList();
std::vector<NetDevice> MustGetNetDeviceList();
// "[GetNetDeviceByIndex] can not found net device with index %d" when absent.
zulErr::Result<NetDevice> GetNetDeviceByIndex(int index);

}  // namespace zulNet
