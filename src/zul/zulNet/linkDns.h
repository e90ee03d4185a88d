// The DNS servers of one link (network device) while the tunnel is up.
//
//   zulNet::SetLinkDnsServers(tapDevice, {114.114.114.114, 8.8.8.8});
//   ...
//   zulNet::RevertLinkDns(tapDevice);
//
// On Windows the servers are set on the adapter with netsh and stay set after
// the tunnel closes: reverting does nothing there.
#pragma once

#include <span>

#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/netDevice.h"
#include "zul/zulNet/zulNet.h"

namespace zulNet {

// Makes the link use `servers`, the first preferred. Fails when the change
// cannot be made (on Windows: a command that cannot be started; a netsh that
// starts but reports an error is not a failure).
zulErr::Status SetLinkDnsServers(const NetDevice& dev, std::span<const IP> servers);
// Gives the link back the DNS servers it had before.
zulErr::Status RevertLinkDns(const NetDevice& dev);

}  // namespace zulNet
