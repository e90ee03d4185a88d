// pallowin-devserver-load: calls of the account service from several threads at
// once, through the client's own call code (a new connection per call, as the
// client makes them), and the rate and latencies that come out.
//
//   pallowin-devserver-load --account HOST:PORT --user EMAIL [--threads N] [--seconds S]
//       [--function login|refresh]          (password on standard input)
//
// "login" repeats UserLoginWithUsername (one password hash per call on the
// service); "refresh" logs in once and repeats GetFrontUserInfo with the
// session key. Exit code 1 when any call failed.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "zul/zulRpc/zulRpc.h"
#include "zulSettings/Settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// Command-line settings; Seconds holds a whole count from --seconds but is used as a fractional
// duration for the sleep.
struct Options {
  std::string Account, User, Function = "login";
  int Threads = 2;
  double Seconds = 5;
};

// Accepts only a full base-10 integer within [lo, hi], both ends included; on failure *out is left
// as it was.
bool parseInt(const std::string& s, int lo, int hi, int* out) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) {
    return false;
  }
  *out = v;
  return true;
}

int usage(const std::string& problem) {
  std::cerr << "pallowin-devserver-load: " << problem
            << "\nusage: pallowin-devserver-load --account HOST:PORT --user EMAIL [--threads N]"
               " [--seconds S] [--function login|refresh]   (password on standard input)\n";
  // Exit code 2 marks a usage error, apart from 1 for failed calls.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Arguments come in option/value pairs; a repeated option keeps its last value, and an unknown
  // option or out-of-range value ends the run with usage.
  for (size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage("option " + args[i] + " needs a value");
    const std::string &a = args[i], &v = args[i + 1];
    int n = 0;
    if (a == "--account") {
      o.Account = v;
    } else if (a == "--user") {
      o.User = v;
    } else if (a == "--function" && (v == "login" || v == "refresh")) {
      o.Function = v;
    } else if (a == "--threads" && parseInt(v, 1, 256, &n)) {
      o.Threads = n;
    } else if (a == "--seconds" && parseInt(v, 1, 3600, &n)) {
      o.Seconds = n;
    } else {
      return usage("bad option " + a + " " + v);
    }
  }
  if (o.Account.empty() || o.User.empty()) return usage("--account and --user are needed");
  std::string password;
  // Only the first line of standard input is read, without its newline.
  if (!std::getline(std::cin, password)) return usage("no password on standard input");

  auto client =
      zulRpc::Client::Make("http://" + o.Account + "/ClientApi", zulSettings::accountServicePsk);
  // The login call goes with an empty Id and Sk, as no session exists yet.
  const std::string login = nlohmann::json{
      {"Ctx",
       {{"Id", ""},
        {"Sk", ""},
        {"Version", 0},
        {"SimpleDeviceId", "load"},
        {"DeviceType", "Windows"}}},
      {"Username", o.User},
      {"Password", password}}.dump();
  std::string api = "UserLoginWithUsername", params = login;
  if (o.Function == "refresh") {
    auto first = zulRpc::CallJson(client, "UserLoginWithUsername", login);
    if (!first) {
      std::cerr << "login failed: " << first.error().Message() << "\n";
      return 1;
    }
    // The login answer's Info gives the Id and Sk that every refresh call reuses.
    auto info = nlohmann::json::parse(*first)["Info"];
    api = "GetFrontUserInfo";
    params =
        nlohmann::json{{"Ctx", {{"Id", info["Id"]}, {"Sk", info["Sk"]}, {"Version", 0}}}}.dump();
  }

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<double> latenciesMs;
  std::atomic<int64_t> failures{0};
  std::string firstError;
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int t = 0; t < o.Threads; ++t) {
    // Latencies gather per thread and merge under the mutex once at the end, keeping the lock out
    // of the timed loop.
    threads.emplace_back([&] {
      std::vector<double> mine;
      // Relaxed order is enough: the flag carries no data, and the joins order the merged results.
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        auto r = zulRpc::CallJson(client, api, params);
        auto ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (r) {
          mine.push_back(ms);
        } else if (failures.fetch_add(1) == 0) {
          std::lock_guard lock(mu);
          firstError = r.error().Message();
        }
      }
      std::lock_guard lock(mu);
      latenciesMs.insert(latenciesMs.end(), mine.begin(), mine.end());
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(o.Seconds));
  // Calls in flight when the flag is set still finish, so elapsed is taken after the joins.
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::sort(latenciesMs.begin(), latenciesMs.end());
  auto pct = [&](double p) {
    if (latenciesMs.empty()) return 0.0;
    // Index floor(p·n), capped at n-1: with 10 latencies p50 takes index 5 and p99 index 9, the
    // largest.
    return latenciesMs[std::min(latenciesMs.size() - 1, size_t(p * double(latenciesMs.size())))];
  };
  std::printf(
      "%s threads=%d calls=%zu failures=%lld seconds=%.1f rate=%.1f/s p50=%.1fms "
      "p99=%.1fms\n",
      api.c_str(), o.Threads, latenciesMs.size(), static_cast<long long>(failures.load()), elapsed,
      double(latenciesMs.size()) / elapsed, pct(0.5), pct(0.99));
  if (failures > 0) {
    std::fprintf(stderr, "first failure: %s\n", firstError.c_str());
    return 1;
  }
  return 0;
}
