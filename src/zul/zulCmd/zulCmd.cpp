/*
 * Builds Cmd objects from an argument list or a space-separated line and runs them through
 * detail::RunProcess. Every run method calls start() first, so a second run of the same Cmd fails
 * with "exec: already started". The methods differ only in whether they echo the command, check
 * the exit code, wait with a limit or capture output. EscapeArg and MakeCmdLine produce the
 * Windows command line.
 */
#include "zul/zulCmd/zulCmd.h"

#include "zul/zulCmd/cmdProcess.h"
#include "zul/zulLog/zulLog.h"

namespace zulCmd {

Cmd ExecCmd(std::vector<std::string> argv) {
  return Cmd(std::move(argv));
}

Cmd CmdSlice(std::vector<std::string> argv) {
  if (argv.empty()) zulErr::Panic(std::string("[CmdSlice] need the path of the command"));
  return ExecCmd(std::move(argv));
}

// Example: "a  b" gives "a", "" and "b", and a trailing space gives an empty last argument.
Cmd CmdString(std::string_view line) {
  if (line.empty()) zulErr::Panic(std::string("[CmdString] need the path of the command"));
  std::vector<std::string> argv;
  size_t start = 0;
  for (;;) {
    size_t sp = line.find(' ', start);
    argv.emplace_back(line.substr(start, sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return CmdSlice(std::move(argv));
}

// started_ is set before the launch, so a failed launch cannot be retried on the same Cmd.
zulErr::Status Cmd::start() {
  if (started_) return zulErr::Fail("exec: already started");
  started_ = true;
  return {};
}

zulErr::Result<int> Cmd::runInherited(bool echo) {
  if (auto s = start(); !s) return zulErr::Fail(s.error());
  if (echo) {
    std::string line = ">";
    for (const std::string& a : argv_) line += " " + a;
    line += "\n";
    zulLog::WriteStdout(line);
  }
  auto r = detail::RunProcess(argv_, false);
  if (!r) return zulErr::Fail(r.error());
  return r->exitCode;
}

zulErr::Status Cmd::Run() {
  auto code = runInherited(true);
  if (!code) return zulErr::Fail(code.error());
  if (*code != 0) return zulErr::Fail("exit status " + std::to_string(*code));
  return {};
}

zulErr::Status Cmd::RunWithoutEcho() {
  auto code = runInherited(false);
  if (!code) return zulErr::Fail(code.error());
  if (*code != 0) return zulErr::Fail("exit status " + std::to_string(*code));
  return {};
}

// The exit code is checked only when the program ended within the limit; one still running counts
// as success.
zulErr::Status Cmd::StartWithoutEcho(std::chrono::milliseconds waitLimit) {
  if (auto s = start(); !s) return s;
  auto r = detail::RunProcess(argv_, false, waitLimit);
  if (!r) return zulErr::Fail(r.error());
  if (!r->stillRunning && r->exitCode != 0) {
    return zulErr::Fail("exit status " + std::to_string(r->exitCode));
  }
  return {};
}

// Only a failure to start or to wait is reported; the exit code is dropped.
zulErr::Status Cmd::RunAndNotExitStatusCheck() {
  auto code = runInherited(true);
  if (!code) return zulErr::Fail(code.error());
  return {};
}

void Cmd::MustRunAndNotExitStatusCheck() {
  zulErr::PanicIfError(RunAndNotExitStatusCheck());
}

// Output is kept even when the exit code is non-zero; Err then carries "exit status N".
CombinedResult Cmd::CombinedOutput() {
  CombinedResult out;
  if (auto s = start(); !s) {
    out.Err = s;
    return out;
  }
  auto r = detail::RunProcess(argv_, true);
  if (!r) {
    out.Err = zulErr::Fail(r.error());
    return out;
  }
  out.Output = std::move(r->output);
  if (r->exitCode != 0) out.Err = zulErr::Fail("exit status " + std::to_string(r->exitCode));
  return out;
}

// Example: a\"b becomes a\\\"b, and "C:\my dir\" becomes a quoted text that ends in two
// backslashes before the closing quote.
std::string EscapeArg(std::string_view s) {
  if (s.empty()) return "\"\"";
  bool needsBackslash = s.find_first_of("\"\\") != std::string_view::npos;
  bool hasSpace = s.find_first_of(" \t") != std::string_view::npos;
  if (!needsBackslash && !hasSpace) return std::string(s);
  // Whitespace but no quote or backslash: wrapping in quotes is enough.
  if (!needsBackslash) return "\"" + std::string(s) + "\"";
  std::string b;
  if (hasSpace) b += '"';
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // The backslashes before a quote are doubled and the quote escaped.
      b.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    b += c;
  }
  if (hasSpace) {
    // Backslashes before the added closing quote are doubled too, or the
    // quote would be taken as part of the argument.
    b.append(slashes, '\\');
    b += '"';
  }
  return b;
}

// Joins the arguments with single spaces. An empty argument still counts, as "" from EscapeArg,
// and an empty list gives an empty line.
std::string MakeCmdLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += ' ';
    line += EscapeArg(a);
  }
  return line;
}

}  // namespace zulCmd
