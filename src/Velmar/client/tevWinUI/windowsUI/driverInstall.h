// Writing out and running the TAP driver installer, the step that the driver
// boxes of windowsUI.h end in. Windows: driverInstall_windows.cpp; Linux, whose
// TUN driver comes with the kernel: driverInstall_linux.cpp, which installs
// nothing.
#pragma once

#include <string>
#include <vector>

#include "zul/zulErr/zulErr.h"

namespace windowsUI {

// Writes the installer into a new folder and runs it, awaited, on the calling
// task (never the UI thread); one run at a time. Logs and returns a failure to
// write or start the installer (its exit code is not looked at).
zulErr::Status DoDriverInstall();
// Where DoDriverInstall makes the new folder of each run, in order: Windows:
// Program Files (only administrators can add to it), then the program data;
// Linux: none, nothing is installed.
std::vector<std::string> DriverInstallerParents();

}  // namespace windowsUI
