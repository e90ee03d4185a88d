// Linux kernel tests in network namespaces of their own.
//
// InFreshNetns runs a body on a new thread that first moves into a fresh,
// unnamed network namespace (unshare). Everything the body makes there
// (devices, addresses, routes, sockets) exists only in that namespace, and
// the namespace disappears with the thread and its descriptors: there is no
// name to collide with parallel tests and nothing to tear down, also when an
// assertion fails or the test program dies. Programs started from that
// thread (Ip below) run in the same namespace. Needs root; without it the
// test is skipped.
#pragma once

#include <sched.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zul/zulCmd/zulCmd.h"

namespace zulNetTesting {

// Call as `if (!InFreshNetns(...)) GTEST_SKIP() << ...;` or through
// PALLOWIN_IN_FRESH_NETNS below.
inline bool InFreshNetns(const std::function<void()>& body) {
  bool permitted = true;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      permitted = errno != EPERM;
      if (permitted) ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
      return;
    }
    body();
  });
  t.join();
  return permitted;
}

#define PALLOWIN_IN_FRESH_NETNS(...)                       \
  do {                                                     \
    if (!::zulNetTesting::InFreshNetns(__VA_ARGS__)) {     \
      GTEST_SKIP() << "needs root for network namespaces"; \
    }                                                      \
  } while (0)

// Runs `ip` with the arguments in the calling thread's namespace; its output,
// or a failure of the test with what it wrote.
inline std::string Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  std::string line;
  for (const std::string& a : args) line += a + " ";
  zulCmd::CombinedResult r = zulCmd::CmdSlice(args).CombinedOutput();
  if (!r.Err) ADD_FAILURE() << line << "failed: " << r.Err.error().Message() << ": " << r.Output;
  return r.Output;
}

// `ip -j <args>` parsed; an empty array when it wrote nothing.
inline nlohmann::json IpJson(std::vector<std::string> args) {
  args.insert(args.begin(), "-j");
  std::string out = Ip(std::move(args));
  if (out.find_first_not_of(" \n") == std::string::npos) return nlohmann::json::array();
  return nlohmann::json::parse(out);
}

}  // namespace zulNetTesting
