#include "Velmar/client/tevWinUI/windowsUI/driverInstall.h"

#include "zul/zulLog/zulLog.h"

namespace windowsUI {

// The TUN driver is part of the kernel; there is nothing to install.
zulErr::Status DoDriverInstall() {
  zulLog::Log("windowsUI", "no driver installer on Linux: the TUN driver comes with the kernel");
  return {};
}

std::vector<std::string> DriverInstallerParents() {
  return {};
}

}  // namespace windowsUI
