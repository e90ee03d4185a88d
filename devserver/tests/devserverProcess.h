// Test helpers: run the real pallowin-devserver program, as a server in the
// background or as an admin command fed on standard input.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "devserver/devService/devService.h"

namespace devserverTest {

struct Finished {
  int ExitCode = -1;
  std::string Output;  // standard output and standard error
};

// Runs the program with `args`, writes `input` to its standard input, waits.
Finished RunProgram(const std::vector<std::string>& args, const std::string& input);

// A devserver started on free loopback ports with its own temporary data
// directory; stopped (SIGTERM, then SIGKILL) and removed on destruction.
class DevServer {
 public:
  explicit DevServer(std::vector<std::string> extraArgs = {});
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  bool Started() const { return pid_ > 0 && ports_.Account != 0; }
  const devService::Ports& Ports() const { return ports_; }
  const std::filesystem::path& DataDir() const { return dir_; }
  std::string Log() const;

  // `pallowin-devserver admin --data <dir> args...` with `input` on standard input.
  Finished Admin(const std::vector<std::string>& args, const std::string& input = "");

  // Sends SIGTERM and waits; returns the exit code (or -1).
  int Stop();

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  devService::Ports ports_;
};

}  // namespace devserverTest
