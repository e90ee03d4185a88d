// The tunnel's virtual network device: a TAP-Windows adapter in point-to-point
// IPv4 ("TUN") mode on Windows, a kernel TUN device on Linux. CreateIpv4Tun
// opens and configures it and hands back the open device (one whole IPv4
// packet per Read and per Write) with its network-device record, which the
// route code uses as the output interface.
#pragma once

#include <memory>

#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/conn.h"
#include "zul/zulNet/netDevice.h"
#include "zul/zulNet/zulNet.h"

namespace zulTapTun {

// The request and its results.
struct CreateIpv4TunContext {
  zulNet::IP SrcIp;         // the device's own address (172.21.0.1)
  zulNet::IP DstIp;         // the far end of the link (172.21.0.2); Linux only
  zulNet::IP FirstIp;       // the link's network address (172.21.0.0)
  zulNet::IP DhcpServerIp;  // the address the driver's DHCP answer claims; Windows only
  zulNet::IP Mask;          // the link's mask (255.255.255.252)
  int Mtu = 0;
  // Results, set on success.
  zulNet::PacketDevicePtr ReturnTun;
  zulNet::NetDevice ReturnDev;
};

// Opens and configures the device; every failure (returned or raised inside)
// comes back as the error, nothing is raised to the caller.
zulErr::Status CreateIpv4Tun(CreateIpv4TunContext& ctx);
// The same, raising the failure.
void MustCreateIpv4Tun(CreateIpv4TunContext& ctx);

}  // namespace zulTapTun
