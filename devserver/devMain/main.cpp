// pallowin-devserver: the development service stack in one program.
//
//   pallowin-devserver serve [--data DIR] [--host ADDR] [--advertise ADDR]
//       [--account-port N] [--lookup-port N] [--collect-port N] [--web-port N]
//       [--vpn-host ADDR] [--answer NAME=VALUE[,VALUE...]]... [--threads N]
//       [--vpn on|off] [--vpn-in-port N] [--vpn-out-port N]
//       [--vpn-in-netns NAME] [--vpn-out-netns NAME] [--vpn-count-seconds N]
//   pallowin-devserver admin [--data DIR] <command> ...   (see devAdmin.h)
//
// `serve` writes the bound ports to DIR/ports.json and runs until SIGINT or
// SIGTERM. Port 0 picks a free port.
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "devserver/devAdmin/devAdmin.h"
#include "devserver/devService/devService.h"
#include "devserver/devVpn/devVpn.h"
#include "zul/zulLog/zulLog.h"

namespace {

// Printed to standard error after every usage problem, and to standard output for help.
constexpr const char* kUsage =
    "usage:\n"
    "  pallowin-devserver serve [--data DIR] [--host ADDR] [--advertise ADDR]\n"
    "      [--account-port N] [--lookup-port N] [--collect-port N] [--web-port N]\n"
    "      [--vpn-host ADDR] [--answer NAME=VALUE[,VALUE...]]... [--threads N]\n"
    "      [--vpn on|off] [--vpn-in-port N] [--vpn-out-port N]\n"
    "      [--vpn-in-netns NAME] [--vpn-out-netns NAME] [--vpn-count-seconds N]\n"
    "  pallowin-devserver admin [--data DIR] create-user EMAIL [--test-transfer BYTES]\n"
    "      [--connection-limit N]                      (password on standard input)\n"
    "  pallowin-devserver admin [--data DIR] set-password EMAIL  (password on standard input)\n"
    "  pallowin-devserver admin [--data DIR] set-traffic EMAIL [--test B] [--month B]\n"
    "      [--month-allowance B] [--month-used B] [--used B]\n"
    "  pallowin-devserver admin [--data DIR] set-paid EMAIL (--days N | --end TIME)\n"
    "      [--start TIME] [--product ID] [--month-bytes B] [--product-type T]\n"
    "      [--connection-limit N]\n"
    "  pallowin-devserver admin [--data DIR] set-update PLATFORM --version N [--url U] [--info T]\n"
    "  pallowin-devserver admin [--data DIR] list\n";

// Exit status 2 marks a command-line mistake, distinct from 1 for a failure at run time.
int usage(const std::string& problem) {
  std::cerr << "pallowin-devserver: " << problem << "\n" << kUsage;
  return 2;
}

// Accepts only a whole decimal number from 0 to 65535: "", "80x", "-1" and "70000" fail, while 0
// passes and asks for a free port. It is also used to read other small counts, whose callers
// narrow the range further.
bool parsePort(const std::string& text, uint16_t* out) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > 65535) {
    return false;
  }
  *out = static_cast<uint16_t>(v);
  return true;
}

// Wall-clock seconds since the Unix epoch, handed to the admin commands as their clock.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One line from standard input; on a terminal without echo and with a prompt.
zulErr::Result<std::string> readPasswordLine() {
  // On a terminal, echo is turned off for the read and the saved settings are restored afterwards;
  // piped input is read as it is, without a prompt.
  bool tty = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (tty) {
    std::cerr << "password: " << std::flush;
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  bool ok = static_cast<bool>(std::getline(std::cin, line));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cerr << "\n";
  }
  // Only a stream that yields nothing at all fails. A last line without a newline still counts,
  // and an empty line gives an empty password.
  if (!ok && line.empty()) return zulErr::Fail("no password on standard input");
  // Drops the carriage return of a line ended with CRLF.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int runAdmin(std::vector<std::string> args) {
  std::filesystem::path data(devService::DefaultConfig().DataDir);
  // --data is recognized only as the first option, before the command.
  if (args.size() >= 2 && args[0] == "--data") {
    data = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage("admin: missing command");
  // The admin commands create the directory and open the database just as serve does, so they can
  // run before the first serve.
  if (auto s = devService::PrepareDataDir(data); !s) {
    std::cerr << s.error().Message() << "\n";
    return 1;
  }
  auto store = devService::OpenStore(data);
  if (!store) {
    std::cerr << store.error().Message() << "\n";
    return 1;
  }
  devAuth::PasswordHasher hasher;
  // Env borrows the store and hasher, which live until Run returns.
  devAdmin::Env env{**store, hasher, readPasswordLine, nowSeconds, std::cout};
  if (auto s = devAdmin::Run(args, env); !s) {
    std::cerr << "pallowin-devserver admin: " << s.error().Message() << "\n";
    return 1;
  }
  return 0;
}

int runServe(const std::vector<std::string>& args) {
  devService::Config config = devService::DefaultConfig();
  // Every option takes exactly one value, so options are read in pairs; a trailing option without
  // a value is a usage error.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) return usage("option " + a + " needs a value");
    const std::string& v = args[++i];
    bool ok = true;
    if (a == "--data") {
      config.DataDir = v;
    } else if (a == "--host") {
      config.Host = v;
    } else if (a == "--advertise") {
      config.Advertise = v;
    } else if (a == "--vpn-host") {
      config.VpnHost = v;
    } else if (a == "--account-port") {
      ok = parsePort(v, &config.AccountPort);
    } else if (a == "--lookup-port") {
      ok = parsePort(v, &config.LookupPort);
    } else if (a == "--collect-port") {
      ok = parsePort(v, &config.CollectPort);
    } else if (a == "--web-port") {
      ok = parsePort(v, &config.WebPort);
    } else if (a == "--threads") {
      // Reuses the port parser as a bounded number reader, then narrows the result to 1..256
      // threads.
      uint16_t n = 0;
      ok = parsePort(v, &n) && n > 0 && n <= 256;
      config.Http.Threads = n;
    } else if (a == "--vpn") {
      ok = v == "on" || v == "off";
      config.VpnOn = v == "on";
    } else if (a == "--vpn-in-port") {
      ok = parsePort(v, &config.Vpn.InChinaPort);
    } else if (a == "--vpn-out-port") {
      ok = parsePort(v, &config.Vpn.OutChinaPort);
    } else if (a == "--vpn-in-netns") {
      config.Vpn.InChinaNetns = v;
    } else if (a == "--vpn-out-netns") {
      config.Vpn.OutChinaNetns = v;
    } else if (a == "--vpn-count-seconds") {
      uint16_t n = 0;
      // Allows an interval of 1 to 3600 seconds.
      ok = parsePort(v, &n) && n > 0 && n <= 3600;
      config.Vpn.CountInterval = std::chrono::seconds(n);
    } else if (a == "--answer") {
      auto eq = v.find('=');
      ok = eq != std::string::npos && eq > 0;
      if (ok) config.Answers.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else {
      return usage("unknown option " + a);
    }
    if (!ok) return usage("bad value for " + a + ": " + v);
  }

  // The signals are taken by sigwait below; threads started later inherit the mask.
  sigset_t stopSignals;
  // Blocking must happen before Services::Start creates threads; otherwise a worker thread could
  // receive SIGINT and the default action would end the process without Stop.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // After blocking, SIGPIPE is ignored, so a write to a connection the peer has closed returns an
  // error instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // DefaultConfig leaves the device opener unset, so serve supplies the real one here.
  config.VpnDevice = devVpn::OpenTunnelDevice;
  auto services = devService::Services::Start(config);
  if (!services) {
    std::cerr << "pallowin-devserver: " << services.error().Message() << "\n";
    return 1;
  }
  auto ports = (*services)->BoundPorts();
  // The file is written only after all services are bound, so a reader that finds it can connect
  // to every port listed.
  if (auto s = devService::WritePortsFile(config.DataDir / "ports.json", ports); !s) {
    std::cerr << "pallowin-devserver: " << s.error().Message() << "\n";
    return 1;
  }
  zulLog::Log("devserver", "listening", config.Host, "account", ports.Account, "lookup",
              ports.Lookup, "collect", ports.Collect, "web", ports.Web, "vpnInChina",
              ports.VpnInChina, "vpnOutChina", ports.VpnOutChina);
  int sig = 0;
  // Blocks the main thread until SIGINT or SIGTERM arrives; the services run on their own threads
  // meanwhile.
  sigwait(&stopSignals, &sig);
  zulLog::Log("devserver", "stopping on signal", sig);
  (*services)->Stop();
  std::error_code ignored;
  // Removal errors are ignored since the process exits next.
  std::filesystem::remove(config.DataDir / "ports.json", ignored);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::umask(077);  // the database holds password hashes, the data directory the session secret
  // Drops the program name; the first remaining argument is the command.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("missing command");
  std::string command = args[0];
  args.erase(args.begin());
  if (command == "serve") return runServe(args);
  if (command == "admin") return runAdmin(args);
  if (command == "--help" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  return usage("unknown command " + command);
}
