// The DNS servers of one network link. While the tunnel is up its device
// carries the tunnel's DNS servers, so that name look-ups go through the
// tunnel; closing the tunnel hands the link back.
#pragma once

#include <vector>

#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/netDevice.h"
#include "zul/zulNet/zulNet.h"

namespace zulNet {

// Makes `servers` (first preferred) the DNS servers of the link `dev` and
// sends the system's look-ups to them. Where the system's resolver takes no
// per-link servers, nothing is changed and the reason is logged; that is not
// an error.
zulErr::Status SetLinkDns(const NetDevice& dev, const std::vector<IP>& servers);
// Undoes SetLinkDns on the link. A link that no longer exists has nothing
// left to undo.
zulErr::Status RevertLinkDns(const NetDevice& dev);

}  // namespace zulNet
