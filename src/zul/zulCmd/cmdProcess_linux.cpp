#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "zul/zulCmd/cmdProcess.h"
#include "zul/zulSys/zulSys.h"

extern char** environ;

namespace zulCmd::detail {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Absolute directories of PATH only: an empty or relative entry would mean the
// current directory.
zulErr::Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string full = std::string(dir) + "/" + name;
    if (isExecutableFile(full)) return full;
  }
  return zulErr::Fail("exec: \"" + name + "\": executable file not found in $PATH");
}

// Children left running past their wait limit. They are reaped at the next
// start (or by the system when the client ends), so a stayed opener leaves
// at most a zombie until then and no thread of ours waits for it.
struct LeftRunning {
  std::mutex lock;
  std::vector<pid_t> pids;

  void add(pid_t pid) {
    std::lock_guard l(lock);
    pids.push_back(pid);
  }
  void reapEnded() {
    std::lock_guard l(lock);
    std::erase_if(pids, [](pid_t pid) {
      int ignored = 0;
      return ::waitpid(pid, &ignored, WNOHANG) != 0;
    });
  }
};

LeftRunning& leftRunning() {
  static LeftRunning list;
  return list;
}

}  // namespace

zulErr::Result<Outcome> RunProcess(const std::vector<std::string>& argv, bool capture,
                                   std::optional<std::chrono::milliseconds> waitLimit) {
  leftRunning().reapEnded();
  auto path = lookPath(argv.at(0));
  if (!path) return zulErr::Fail(path.error());

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  zulSys::UniqueFd readEnd, writeEnd;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return zulErr::Fail("pipe: " + zulSys::SystemErrorText(errno));
    }
    readEnd.reset(p[0]);
    writeEnd.reset(p[1]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  }
  // The child gets the standard streams only: no socket, device or lock of
  // ours (a browser that outlives the client must not keep its port).
  // Last: the streams above are set up from descriptors it closes.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return zulErr::Fail("posix_spawn_file_actions_addclosefrom_np: " + zulSys::SystemErrorText(rc));
  }
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return zulErr::Fail("fork/exec " + *path + ": " + zulSys::SystemErrorText(rc));

  Outcome out;
  if (capture) {
    writeEnd.reset();
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n > 0) {
        out.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  int status = 0;
  bool reaped = false;
  if (waitLimit && !capture) {
    const auto deadline = std::chrono::steady_clock::now() + *waitLimit;
    for (;;) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        reaped = true;
        break;
      }
      if (done < 0 && errno != EINTR)
        return zulErr::Fail("wait: " + zulSys::SystemErrorText(errno));
      if (std::chrono::steady_clock::now() >= deadline) {
        // Still running: it goes on without us.
        leftRunning().add(pid);
        out.stillRunning = true;
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  while (!reaped && ::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return zulErr::Fail("wait: " + zulSys::SystemErrorText(errno));
  }
  if (WIFEXITED(status)) {
    out.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.exitCode = 128 + WTERMSIG(status);
  }
  return out;
}

}  // namespace zulCmd::detail
