// Linux only: per-link DNS through systemd-resolved, the part of
// linkDns_linux.cpp that tests drive with their own hooks.
//
// When systemd-resolved runs, the link gets the servers (`resolvectl dns`)
// and the routing domain "~." (`resolvectl domain`), which makes it the link
// for every name, so look-ups do not race through other links' servers;
// `resolvectl revert` undoes both. resolvectl runs without a shell. When
// systemd-resolved does not run, the system's resolver (/etc/resolv.conf and
// whatever manages it) is left alone and the reason is logged: rewriting a
// file that another program owns could leave the machine without DNS after
// a crash.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/netDevice.h"
#include "zul/zulNet/zulNet.h"

namespace zulNet {

// systemd-resolved's own socket, present and answering while it runs.
inline constexpr char kResolvedSocket[] = "/run/systemd/resolve/io.systemd.Resolve";

class ResolvedLinkDns {
 public:
  struct Hooks {
    std::function<bool()> resolvedRuns;
    std::function<bool(const NetDevice&)> linkExists;
    // Runs one program (argv[0] found in the search path) and waits; the
    // error carries what the program wrote.
    std::function<zulErr::Status(const std::vector<std::string>& argv)> run;
  };
  explicit ResolvedLinkDns(Hooks h) : h_(std::move(h)) {}
  // The machine's: the socket above, the device list, zulCmd.
  static ResolvedLinkDns System();

  zulErr::Status Set(const NetDevice& dev, const std::vector<IP>& servers);
  zulErr::Status Revert(const NetDevice& dev);

  // True when something accepts connections on the Unix socket at path.
  static bool SocketAnswers(const std::string& path);

 private:
  Hooks h_;
};

}  // namespace zulNet
