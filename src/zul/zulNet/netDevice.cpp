/*
 * Builds NetDevice values and looks devices up in the list that the platform's route system
 * provides. The constructor derives ipList and the first IPv4 address from ipNetList once, so the
 * getters only return stored values.
 */
#include "zul/zulNet/netDevice.h"

#include <algorithm>

#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/route.h"

namespace zulNet {

NetDevice::NetDevice(int index, std::string name, std::vector<IPNet> ipNetList, bool isPointToPoint)
    : index_(index),
      name_(std::move(name)),
      ipNetList_(std::move(ipNetList)),
      isPointToPoint_(isPointToPoint) {
  ipList_.reserve(ipNetList_.size());
  for (const IPNet& n : ipNetList_) {
    ipList_.push_back(n.ip);
    if (firstIpv4_.Empty() && n.ip.Len() == 4) firstIpv4_ = n.ip;
  }
}

std::string NetDevice::String() const {
  std::string s =
      "zulNet.Interface index:" + std::to_string(index_) + " name:" + name_ + " ipList:[";
  for (size_t i = 0; i < ipList_.size(); ++i) {
    if (i > 0) s += ',';
    s += '"' + ipList_[i].String() + '"';
  }
  s += "] ";
  if (isPointToPoint_) s += "PointToPoint";
  return s;
}

zulErr::Result<std::vector<NetDevice>> GetNetDeviceList() {
  return SystemRouteSystem().ListDevices();
}

std::vector<NetDevice> MustGetNetDeviceList() {
  return zulErr::Must(GetNetDeviceList());
}

// Every call fetches the whole device list again. A list error is passed on unchanged, and the
// first device with the index wins.
zulErr::Result<NetDevice> GetNetDeviceByIndex(int index) {
  auto list = GetNetDeviceList();
  if (!list) return zulErr::Fail(list.error());
  auto it = std::find_if(list->begin(), list->end(),
                         [&](const NetDevice& d) { return d.GetIndex() == index; });
  if (it == list->end()) {
    return zulErr::Fail("[GetNetDeviceByIndex] can not found net device with index " +
                        std::to_string(index));
  }
  return std::move(*it);
}

}  // namespace zulNet
