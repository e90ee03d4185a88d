#include "zul/zulNet/linkDns.h"

#include <string>
#include <vector>

#include "zul/zulCmd/zulCmd.h"

namespace zulNet {

// One netsh command a server, as the tunnel set-up runs them; a netsh that
// starts but reports an error is not a failure. Reverting does nothing: the
// servers stay set on the adapter.
zulErr::Status SetLinkDns(const NetDevice& dev, const std::vector<IP>& servers) {
  for (size_t i = 0; i < servers.size(); ++i) {
    // The adapter's name is one argument however many blanks it holds.
    auto st = zulCmd::CmdSlice({"netsh", "interface", "ipv4", "add", "dnsserver", dev.GetName(),
                                "address=" + servers[i].String(), "index=" + std::to_string(i + 1)})
                  .RunAndNotExitStatusCheck();
    if (!st) return st;
  }
  return {};
}

zulErr::Status RevertLinkDns(const NetDevice&) {
  return {};
}

}  // namespace zulNet
