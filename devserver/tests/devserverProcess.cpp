/*
 * Runs the devserver binary as a child process for tests, either as a one-shot command whose
 * combined output is collected (RunProgram) or as a long-running server (DevServer). Both paths go
 * through spawn, which forks and execs the binary with a given stdin and one descriptor for both
 * stdout and stderr. They also share waitFor, which polls for exit against a deadline and kills
 * the child on overrun. DevServer makes a fresh temporary data directory and starts the server
 * with port 0 for every service. It polls the ports.json file the server writes there to learn the
 * bound ports, and Admin, Log, Stop and the destructor all reuse that directory.
 */
#include "devserver/tests/devserverProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "zul/zulRand/zulRand.h"
#include "zul/zulSys/zulSys.h"

namespace devserverTest {

namespace {

// The argv vector is built before fork so the child only has to call prctl, dup2, execv and _exit.
// Its pointers point into program and copy, which stay alive in the child's copy of this frame.
pid_t spawn(const std::vector<std::string>& args, int stdinFd, int outFd) {
  std::vector<char*> argv;
  std::string program = PALLOWIN_DEVSERVER_BINARY;
  argv.push_back(program.data());
  // The copy exists because args is const, and execv needs non-const char pointers.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // A test process that dies without its teardown (a crash, a sanitizer
    // report) takes its server with it instead of leaving it listening.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, the death signal will never come, so the child
    // gives up. 127 is also the code used when execv fails.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(stdinFd, 0);
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  // On fork failure this is -1, which both callers treat as no process.
  return pid;
}

// Waits up to `limit` for the child; SIGKILL after that.
int waitFor(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A child killed by a signal reports -1, the same as a timeout.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    // Past the deadline the child is killed and then reaped, so no zombie is left behind.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Finished RunProgram(const std::vector<std::string>& args, const std::string& input) {
  int in[2], out[2];
  // O_CLOEXEC keeps the pipe ends out of the executed program. The dup2 copies onto 0, 1 and 2 do
  // not carry the flag, so the child keeps only its three standard streams.
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  zulSys::UniqueFd inRead(in[0]), inWrite(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  zulSys::UniqueFd outRead(out[0]), outWrite(out[1]);
  pid_t pid = spawn(args, inRead.get(), outWrite.get());
  // The parent closes its copies of the child's ends. If the write end of out stayed open here,
  // the read loop below would never see end of file.
  inRead.reset();
  outWrite.reset();
  (void)!::write(inWrite.get(), input.data(), input.size());
  // Closing the write end gives the child end of file on stdin after the input, e.g. after the
  // single password line an admin command reads.
  inWrite.reset();
  Finished f;
  char buf[4096];
  // Reads until every writer of the pipe has closed it, which is normally when the child exits.
  for (ssize_t n; (n = ::read(outRead.get(), buf, sizeof buf)) > 0;) f.Output.append(buf, n);
  f.ExitCode = pid > 0 ? waitFor(pid, std::chrono::seconds(30)) : -1;
  return f;
}

DevServer::DevServer(std::vector<std::string> extraArgs) {
  dir_ = std::filesystem::temp_directory_path() /
         ("pallowin-devserver-test-" + zulRand::MustCryptoRandHex(6));
  std::filesystem::create_directories(dir_);
  // Port 0 for every service lets the system pick free ports, which the server then reports in
  // ports.json.
  std::vector<std::string> args = {
      "serve", "--data",        dir_.string(), "--host",         "127.0.0.1", "--account-port",
      "0",     "--lookup-port", "0",           "--collect-port", "0",         "--web-port",
      "0",     "--vpn-in-port", "0",           "--vpn-out-port", "0",         "--vpn-count-seconds",
      "1"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  {
    // The inner block closes the parent's copies of /dev/null and the log once the child holds its
    // own.
    zulSys::UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    zulSys::UniqueFd log(::open((dir_ / "test.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    pid_ = spawn(args, devNull.get(), log.get());
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 20 ms for up to 20 seconds, and a ports.json that does not parse yet is simply
  // retried. If the file never parses and the child never exits, ports_ keeps its default and
  // Started() reports false.
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(dir_ / "ports.json");
    if (in) {
      auto j = nlohmann::json::parse(in, nullptr, false);
      if (!j.is_discarded()) {
        ports_ = devService::Ports{j["Account"], j["Lookup"],     j["Collect"],
                                   j["Web"],     j["VpnInChina"], j["VpnOutChina"]};
        break;
      }
    }
    // A child that exits before writing its ports is reaped here, and pid_ becomes -1 so that Stop
    // does nothing.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

DevServer::~DevServer() {
  // Stop runs before the directory is removed, so the server is no longer writing into it.
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

int DevServer::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int code = waitFor(pid_, std::chrono::seconds(10));
  pid_ = -1;
  return code;
}

// Reads the file that the child's stdout and stderr go to, so it still works after Stop and before
// destruction.
std::string DevServer::Log() const {
  std::ifstream in(dir_ / "test.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Finished DevServer::Admin(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> all = {"admin", "--data", dir_.string()};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram(all, input);
}

}  // namespace devserverTest
