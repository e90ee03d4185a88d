// Platform part of zulCmd (cmdProcess_linux.cpp / cmdProcess_windows.cpp).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "zul/zulErr/zulErr.h"

namespace zulCmd::detail {

struct Outcome {
  int exitCode = 0;
  std::string output;         // only when captured
  bool stillRunning = false;  // the wait limit passed first
};

// Starts argv[0] (searched in the path when it has no directory) with a hidden
// window; inherits the standard streams, or collects output and error into one
// buffer when `capture` is set; waits for it to end, or at most `waitLimit`
// (not with `capture`): a program still running then goes on on its own and is
// reaped when it ends.
zulErr::Result<Outcome> RunProcess(const std::vector<std::string>& argv, bool capture,
                                   std::optional<std::chrono::milliseconds> waitLimit = {});

}  // namespace zulCmd::detail
