#include "zul/zulNet/linkDns.h"

#include <string>
#include <vector>

#include "zul/zulCmd/zulCmd.h"

namespace zulNet {

zulErr::Status SetLinkDnsServers(const NetDevice& dev, std::span<const IP> servers) {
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
