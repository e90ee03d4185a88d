// External programs started with a hidden window and no command interpreter.
//
//   zulCmd::CmdSlice({"netsh", "interface", "ip", "set", "address", name, ...})
//       .MustRunAndNotExitStatusCheck();
//   auto out = zulCmd::CmdString("wmic csproduct get uuid").CombinedOutput();
//
// A program name without a directory is looked up in the search path only, never
// in the current directory. Each Cmd runs at most once; calls on different
// threads may run at the same time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "zul/zulErr/zulErr.h"

namespace zulCmd {

struct CombinedResult {
  std::string Output;  // standard output and standard error, in the order written
  zulErr::Status Err;  // start failure, or "exit status N" (Output is kept then too)
};

class Cmd {
 public:
  explicit Cmd(std::vector<std::string> argv) : argv_(std::move(argv)) {}

  const std::vector<std::string>& Argv() const { return argv_; }

  // Echoes "> program args..." to standard output, runs the program with the
  // client's own standard streams and waits. Errors: failure to start, a
  // non-zero exit code ("exit status N"), failure to wait.
  zulErr::Status Run();
  // Run without the echo line, for command lines that may carry a secret.
  zulErr::Status RunWithoutEcho();
  // Runs without echo and waits at most `waitLimit`: a failure to start or a
  // non-zero exit code within it is an error; a program still running then
  // goes on on its own and counts as started (an opener that stays with what
  // it opened must not hold its caller).
  zulErr::Status StartWithoutEcho(std::chrono::milliseconds waitLimit);
  // Run, but a non-zero exit code is not an error.
  zulErr::Status RunAndNotExitStatusCheck();
  void MustRunAndNotExitStatusCheck();
  // Runs without echo and collects standard output and error into one buffer.
  CombinedResult CombinedOutput();

 private:
  zulErr::Status start();
  zulErr::Result<int> runInherited(bool echo);
  std::vector<std::string> argv_;
  bool started_ = false;
};

// Program is the first text, arguments the rest. Raises
// "[CmdSlice] need the path of the command" for an empty list.
Cmd CmdSlice(std::vector<std::string> argv);
// Splits at every single space (two spaces give an empty argument). Raises
// "[CmdString] need the path of the command" for an empty text.
Cmd CmdString(std::string_view line);
// The launch under both: program, arguments, hidden window.
Cmd ExecCmd(std::vector<std::string> argv);

// The Windows command line of an argument list: each text reaches the program
// as one argument under the standard parsing rules.
std::string EscapeArg(std::string_view arg);
std::string MakeCmdLine(const std::vector<std::string>& argv);

}  // namespace zulCmd
