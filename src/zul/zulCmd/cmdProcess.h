// Platform part of zulCmd (cmdProcess_linux.cpp / cmdProcess_windows.cpp).
#pragma once

#include <string>
#include <vector>

#include "zul/zulErr/zulErr.h"

namespace zulCmd::detail {

struct Outcome {
  int exitCode = 0;
  std::string output;  // only when captured
};

// Starts argv[0] (searched in the path when it has no directory) with a hidden
// window; inherits the standard streams, or collects output and error into one
// buffer when `capture` is set; waits for it to end.
zulErr::Result<Outcome> RunProcess(const std::vector<std::string>& argv, bool capture);

}  // namespace zulCmd::detail
