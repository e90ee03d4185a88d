// Both ends of our tunnel for the tunnel benchmark (bench/tunnel.sh), each run
// inside its own network namespace, plus two timings of the set-up:
//
//   pallowin-tunnel-bench server <netns> <host> <in-port> <out-port>
//       the devserver's VPN server core on two UDP ports (in-China, out-of-China);
//       the out-of-China one with its kernel tunnel device in <netns>
//       (172.21.0.2/16, the sessions' pool). Runs until SIGINT/SIGTERM.
//   pallowin-tunnel-bench client <workdir> <in host:port> <out host:port>
//                                [--not-china] [--cycles N]
//       the Linux client: the state machine with the program's session options,
//       real TUN device, routes and server host routes (journal in <workdir>).
//       First N connect/disconnect cycles, each timed from connect to
//       "Connected" and from disconnect to "DisConnected"; then connects and
//       stays until SIGINT/SIGTERM.
//   pallowin-tunnel-bench routes [--rounds N]
//       installs and removes the not-China list on a fresh tunnel device, N
//       times, timing each batch (run it in a namespace of its own).
//
// Every timing goes to standard output as one line "<what> <ms> ms".
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Velmar/kwVpn/kwVpnClient/clientInterface.h"
#include "Velmar/kwVpn/kwVpnClientDefaults/kwVpnClientDefaults.h"
#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "Velmar/kwVpn/kwVpnNotChinaRoute/notInChina.h"
#include "Velmar/kwVpn/kwVpnUnix/client.h"
#include "Velmar/kwVpn/kwVpnUnix/journal.h"
#include "devserver/devVpn/devVpn.h"
#include "devserver/devVpnCore/udpVpnServer.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/route.h"
#include "zul/zulNet/zulTapTun/taptun.h"
#include "zul/zulTask/zulTask.h"

namespace {

using clk = std::chrono::steady_clock;

// Returns a fractional count, so timings under a millisecond keep their decimals for the
// one-decimal output.
double msSince(clk::time_point t0) {
  return std::chrono::duration<double, std::milli>(clk::now() - t0).count();
}

// Any malformed command line ends here with exit status 2. Being noreturn lets callers, and main's
// last line, skip a return after it.
[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: pallowin-tunnel-bench server <netns> <host> <in-port> <out-port>\n"
               "       pallowin-tunnel-bench client <workdir> <in host:port> <out host:port> "
               "[--not-china] [--cycles N]\n"
               "       pallowin-tunnel-bench routes [--rounds N]\n");
  std::exit(2);
}

// SIGINT and SIGTERM are blocked in every thread (call before any thread
// starts) and taken here.
sigset_t blockStopSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  // Threads created after this call inherit the mask, so a stop signal stays pending for sigwait
  // in waitForStop instead of ending the process through its default action.
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  return s;
}

void waitForStop(const sigset_t& s) {
  int sig = 0;
  // The signal number is not used: either signal just ends the wait.
  sigwait(&s, &sig);
}

void printLine(const std::string& what, double ms) {
  std::printf("%s %.1f ms\n", what.c_str(), ms);
  // The flush makes each line visible at once when stdout is a pipe, where it would otherwise be
  // fully buffered.
  std::fflush(stdout);
}

// Takes the vector by value so that sorting leaves the caller's order alone. The median is element
// size/2, the upper middle for an even count: for {1,2,3,4} it prints 3. An empty vector, as with
// --cycles 0, prints nothing.
void printSummary(const std::string& what, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  std::printf("%s: min %.1f median %.1f max %.1f ms over %zu\n", what.c_str(), ms.front(),
              ms[ms.size() / 2], ms.back(), ms.size());
  std::fflush(stdout);
}

int runServer(int argc, char** argv) {
  // atoi turns non-numeric text into 0, and the uint16_t cast keeps the low 16 bits, so 65537
  // becomes 1.
  if (argc != 6) usage();
  const std::string netns = argv[2], host = argv[3];
  const auto inPort = static_cast<uint16_t>(std::atoi(argv[4]));
  const auto outPort = static_cast<uint16_t>(std::atoi(argv[5]));
  // Blocked before the device is opened and the servers start, so any thread they create inherits
  // the mask.
  const sigset_t stop = blockStopSignals();

  // The same pool value is passed to OpenTunnelDevice and then copied into the out-of-China core,
  // so both use one pool configuration.
  devVpnCore::PoolConfig pool;
  auto dev = devVpn::OpenTunnelDevice(netns, pool);
  if (!dev) {
    std::fprintf(stderr, "device: %s\n", dev.error().Message().c_str());
    return 1;
  }
  // Only the out-of-China server is given the device and pool; the in-China one gets just its
  // listen address.
  devVpnCore::ServerOptions in;
  in.Listen = host + ":" + std::to_string(inPort);
  devVpnCore::ServerOptions out;
  out.Listen = host + ":" + std::to_string(outPort);
  out.Device = *dev;
  out.Core.Pool = pool;
  auto inServer = devVpnCore::UdpVpnServer::Start(std::move(in));
  auto outServer = devVpnCore::UdpVpnServer::Start(std::move(out));
  // When both starts fail, only the in-China error is printed.
  if (!inServer || !outServer) {
    std::fprintf(stderr, "server: %s\n",
                 (!inServer ? inServer.error() : outServer.error()).Message().c_str());
    return 1;
  }
  // Printed once both servers are up; after this the process only waits for a stop signal.
  std::printf("listening %s %s\n", (*inServer)->Addr().c_str(), (*outServer)->Addr().c_str());
  std::fflush(stdout);
  waitForStop(stop);
  // The stats are read before Stop, and only those of the out-of-China core are reported.
  const devVpnCore::Stats s = (*outServer)->GetCore().GetStats();
  (*outServer)->Stop();
  (*inServer)->Stop();
  std::printf(
      "out-of-China server: %llu datagrams, %llu bad envelopes, %llu send errors, %llu device "
      "write errors, %llu bytes from clients, %llu to clients\n",
      static_cast<unsigned long long>(s.Datagrams), static_cast<unsigned long long>(s.BadEnvelope),
      static_cast<unsigned long long>(s.SendErrors),
      static_cast<unsigned long long>(s.DeliverErrors),
      static_cast<unsigned long long>(s.BytesFromClients),
      static_cast<unsigned long long>(s.BytesToClients));
  return 0;
}

// Status changes of the state machine, with the time each came.
class statusWatch {
 public:
  // Only the latest status text and the time of its Set are kept; all waiters are woken so each
  // can compare it with its wanted status.
  void Set(const kwVpnCommon::VpnClientStatus& s) {
    std::lock_guard lock(mu_);
    last_ = s.String();
    at_ = clk::now();
    cv_.notify_all();
  }
  // Waits for the status (at most 30 s); its time, or nullopt.
  std::optional<clk::time_point> Wait(std::string_view want) {
    // With a predicate, wait_for returns at once if last_ already matches, so a status set before
    // Wait is called still counts. The returned time is that of the Set, not of the wake-up.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return last_ == want; }))
      return std::nullopt;
    return at_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // last_ and at_ are only read or written with mu_ held.
  std::string last_;
  clk::time_point at_;
};

int runClient(int argc, char** argv) {
  // Only the three positionals are counted here. A --cycles without a value, or any other word,
  // reaches usage. A negative count makes the loop below run zero times, so no connection is ever
  // made.
  if (argc < 5) usage();
  const std::string workdir = argv[2], inAddr = argv[3], outAddr = argv[4];
  bool notChina = false;
  int cycles = 0;
  for (int i = 5; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--not-china") {
      notChina = true;
    } else if (a == "--cycles" && i + 1 < argc) {
      cycles = std::atoi(argv[++i]);
    } else {
      usage();
    }
  }
  const sigset_t stop = blockStopSignals();
  kwVpnCommon::DebugLevel.store(0);

  kwVpnUnix::SystemChangeJournal journal(workdir);
  kwVpnUnix::VpnSystem sys = kwVpnUnix::DefaultVpnSystem();
  sys.Journal = &journal;
  // A failed recovery is only reported, and the run continues.
  if (auto st = kwVpnUnix::RecoverTunnelSystemChanges(sys); !st) {
    std::fprintf(stderr, "recover: %s\n", st.error().Message().c_str());
  }
  kwVpnUnix::NewVpnClientRequestRequest in;
  in.UserId = "bench-user";
  in.UserSk = "bench-secret";
  in.IsChinaNotRoute = notChina;
  // Always succeeds with the two command-line addresses, captured by value.
  in.GetInOutChinaServerAddr = [inAddr,
                                outAddr]() -> zulErr::Result<std::pair<std::string, std::string>> {
    return std::make_pair(inAddr, outAddr);
  };
  in.OnError = [](const std::string& text) { std::fprintf(stderr, "error: %s\n", text.c_str()); };
  statusWatch watch;
  auto req = kwVpnUnix::NewVpnClientRequest(std::move(in), sys);
  // Captures watch by reference. watch is declared before c, so it is destroyed after the client.
  req.OnStatusChange = [&watch](const kwVpnCommon::VpnClientStatus& s) { watch.Set(s); };

  // Declared before c so that it outlives the client built from its options.
  zulTask::TaskGroup relayReaders;
  kwVpnClient::client c(kwVpnClientDefaults::RealSessionOptions(relayReaders));
  const std::string mode = notChina ? " (not-China routes)" : " (all traffic)";
  std::vector<double> up, down;
  // Runs cycles+1 times: the first cycles iterations connect and disconnect, and the last one
  // connects and stays. With --cycles 3, the summaries get three times each and a fourth connect
  // is printed alone.
  for (int i = 0; i <= cycles; ++i) {
    const auto t0 = clk::now();
    c.connect(req);
    auto at = watch.Wait(kwVpnCommon::VpnClientStatusConnected);
    if (!at) {
      std::fprintf(stderr, "not connected: %s\n", c.getLastError().c_str());
      return 1;
    }
    // Measured from just before connect to the time Set recorded for Connected, so the waiter's
    // wake-up delay is excluded.
    const double ms = std::chrono::duration<double, std::milli>(*at - t0).count();
    if (i == cycles) {
      printLine("connected" + mode, ms);
      break;
    }
    up.push_back(ms);
    const auto t1 = clk::now();
    c.disConnect();
    if (!watch.Wait(kwVpnCommon::VpnClientStatusDisConnected)) {
      std::fprintf(stderr, "not disconnected\n");
      return 1;
    }
    // Unlike the connect time, this includes the wake-up in Wait, because it ends at the moment
    // Wait returns.
    down.push_back(msSince(t1));
  }
  printSummary("connect to \"Connected\"" + mode, up);
  printSummary("disconnect to \"DisConnected\"" + mode, down);
  // After the summaries the client stays connected until a stop signal, then disconnects without
  // waiting for DisConnected.
  waitForStop(stop);
  c.disConnect();
  return 0;
}

int runRoutes(int argc, char** argv) {
  // Defaults to 5 rounds; any argument other than --rounds N reaches usage.
  int rounds = 5;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      usage();
    }
  }
  zulTapTun::CreateIpv4TunContext ctx;
  ctx.SrcIp = zulNet::IP::V4(172, 21, 0, 1);
  ctx.DstIp = zulNet::IP::V4(172, 21, 0, 2);
  ctx.FirstIp = zulNet::IP::V4(172, 21, 0, 0);
  // A /30 mask, so the device's subnet holds just .0 to .3, with .1 local and .2 remote.
  ctx.Mask = zulNet::IP::V4(255, 255, 255, 252);
  ctx.Mtu = 1399;
  if (auto st = zulTapTun::CreateIpv4Tun(ctx); !st) {
    std::fprintf(stderr, "device: %s\n", st.error().Message().c_str());
    return 1;
  }
  const int ifIndex = ctx.ReturnDev.GetIndex();
  // The number of lines in the built-in list is the least number of routes each install must leave
  // on the device.
  const size_t listed =
      kwVpnNotChinaRoute::ListLines(kwVpnNotChinaRoute::NotInChinaDataListString()).size();
  // Reads a fresh route table on each call and counts the rules whose output interface is this
  // device; rules with no output interface are skipped.
  auto onDevice = [&] {
    zulNet::RouteContext rc;
    const auto& table = rc.MustGetRouteTable();
    return std::count_if(table.begin(), table.end(), [&](const zulNet::RouteRuleV2& r) {
      const auto& out = r.GetOutInterface();
      return out && out->GetIndex() == ifIndex;
    });
  };
  std::vector<double> adds, dels;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = clk::now();
    auto added = zulErr::PanicToError([&] {
      zulNet::RouteContext rc;
      kwVpnNotChinaRoute::AddNotChinaRoute(rc, kwVpnCommon::ServerIpString);
    });
    // The time is recorded before the result is checked, so a failing round's time is still
    // pushed.
    adds.push_back(msSince(t0));
    if (!added) {
      std::fprintf(stderr, "install: %s\n", added.error().Message().c_str());
      return 1;
    }
    const auto in = onDevice();
    // Only a shortfall fails; routes beyond the listed count are allowed.
    if (static_cast<size_t>(in) < listed) {
      std::fprintf(stderr, "only %ld of %zu routes on the device\n", static_cast<long>(in), listed);
      return 1;
    }
    const auto t1 = clk::now();
    auto removed = zulErr::PanicToError(
        [&] { zulNet::RouteContext().MustRouteDeleteWithOutputIfIndex(ifIndex); });
    dels.push_back(msSince(t1));
    if (!removed) {
      std::fprintf(stderr, "remove: %s\n", removed.error().Message().c_str());
      return 1;
    }
    // After the delete, not a single route may remain on the device.
    if (const auto left = onDevice(); left != 0) {
      std::fprintf(stderr, "%ld routes left on the device\n", static_cast<long>(left));
      return 1;
    }
  }
  std::printf("not-China list: %zu routes\n", listed);
  printSummary("install", adds);
  printSummary("remove", dels);
  (void)ctx.ReturnTun->Close();
  return 0;
}

}  // namespace

// Dispatches on argv[1]; an unknown command reaches usage, which exits with status 2.
int main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string cmd = argv[1];
  if (cmd == "server") return runServer(argc, argv);
  if (cmd == "client") return runClient(argc, argv);
  if (cmd == "routes") return runRoutes(argc, argv);
  usage();
}
