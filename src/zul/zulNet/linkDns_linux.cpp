/*
 * Carries out SetLinkDns and RevertLinkDns on Linux by running resolvectl against
 * systemd-resolved. ResolvedLinkDns works through three hooks: one tells whether resolved answers,
 * one whether the link still exists, and one runs a command. System() wires in the real ones (a
 * socket probe, a device lookup and the command runner below), and tests pass fakes instead. Set
 * first gives the link its servers and then the catch-all domain "~.", and it reverts the link
 * when the second step fails. Revert runs only while resolved answers and the link is still there.
 */
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "zul/zulCmd/zulCmd.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulNet/linkDns.h"
#include "zul/zulNet/resolvedLinkDns.h"
#include "zul/zulSys/UniqueHandle.h"

namespace zulNet {
namespace {

constexpr char kLogCategory[] = "zulNet";
constexpr char kResolvectl[] = "resolvectl";

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  // Puts a blank only between words, so {"a", "b"} gives "a b" and an empty list gives an empty
  // text.
  for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

// The command is logged before it runs. On failure the message joins the command line, the
// runner's error and any combined output with its trailing line breaks removed, for example
// "resolvectl dns eth0: <error>: <output>".
zulErr::Status runCommand(const std::vector<std::string>& argv) {
  zulLog::Log(kLogCategory, "> " + joined(argv));
  zulCmd::CombinedResult r = zulCmd::CmdSlice(argv).CombinedOutput();
  // A true status means the command succeeded, so its output is dropped.
  if (r.Err) return {};
  std::string out = r.Output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return zulErr::Fail(joined(argv) + ": " + r.Err.error().Message() +
                      (out.empty() ? "" : ": " + out));
}

// A link counts as present only when its index is still listed and still carries the same name, so
// an index reused by another device counts as gone. A failed lookup also counts as gone.
bool linkExists(const NetDevice& dev) {
  auto d = GetNetDeviceByIndex(dev.GetIndex());
  return d && d->GetName() == dev.GetName();
}

}  // namespace

bool ResolvedLinkDns::SocketAnswers(const std::string& path) {
  sockaddr_un a{};
  // The path and the terminating zero must fit in sun_path; the zeroed struct supplies the zero. A
  // path that is too long counts as not answering.
  if (path.size() >= sizeof a.sun_path) return false;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  zulSys::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // connect succeeds only while something listens on the path; a socket file with no listener is
  // refused.
  return s && ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

ResolvedLinkDns ResolvedLinkDns::System() {
  return ResolvedLinkDns(
      Hooks{[] { return SocketAnswers(kResolvedSocket); }, linkExists, runCommand});
}

zulErr::Status ResolvedLinkDns::Set(const NetDevice& dev, const std::vector<IP>& servers) {
  // The command is built before the check so that the log line can show which servers were
  // skipped.
  std::vector<std::string> dns{kResolvectl, "dns", dev.GetName()};
  for (const IP& ip : servers) dns.push_back(ip.String());
  if (!h_.resolvedRuns()) {
    zulLog::Log(kLogCategory,
                "[SetLinkDns] systemd-resolved is not running (nothing answers on " +
                    std::string(kResolvedSocket) +
                    "): the system's resolver is left as it is, DNS servers not set on " +
                    dev.GetName() + ":",
                joined(std::vector<std::string>(dns.begin() + 3, dns.end())));
    return {};
  }
  if (auto s = h_.run(dns); !s) return zulErr::Fail("[SetLinkDns] " + s.error().Message());
  // "~." makes the link the route for every domain, so all look-ups go to its servers and not only
  // names under a listed domain.
  if (auto s = h_.run({kResolvectl, "domain", dev.GetName(), "~."}); !s) {
    (void)h_.run({kResolvectl, "revert", dev.GetName()});
    return zulErr::Fail("[SetLinkDns] " + s.error().Message());
  }
  return {};
}

zulErr::Status ResolvedLinkDns::Revert(const NetDevice& dev) {
  // Without systemd-resolved nothing was set (or it went away with it); a
  // link that is gone took its settings with it.
  if (!h_.resolvedRuns() || !h_.linkExists(dev)) return {};
  if (auto s = h_.run({kResolvectl, "revert", dev.GetName()}); !s) {
    return zulErr::Fail("[RevertLinkDns] " + s.error().Message());
  }
  return {};
}

zulErr::Status SetLinkDns(const NetDevice& dev, const std::vector<IP>& servers) {
  return ResolvedLinkDns::System().Set(dev, servers);
}

zulErr::Status RevertLinkDns(const NetDevice& dev) {
  return ResolvedLinkDns::System().Revert(dev);
}

}  // namespace zulNet
