/*
 * Tests ResolvedLinkDns through the fake hooks of `machine`. Its flags decide whether resolved
 * runs and whether the link exists, and its runner records each argv and fails a chosen
 * subcommand. The tests can therefore check the exact commands, their order and the error texts
 * without touching the system. The last test probes SocketAnswers against a real Unix socket in a
 * temporary directory.
 */
#include "zul/zulNet/linkDns.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "zul/zulLog/zulLog.h"
#include "zul/zulNet/resolvedLinkDns.h"
#include "zul/zulSys/UniqueHandle.h"
#include "zul/zulTesting/zulTesting.h"

namespace zulNet {
namespace {

using Argvs = std::vector<std::vector<std::string>>;

// Records every command; a command whose second word is `failing` fails.
struct machine {
  bool runs = true;
  bool linkThere = true;
  std::string failing;
  Argvs ran;
  // The hooks read the fields when they are called, so changing runs or linkThere after
  // construction takes effect at once, as the first test does before its second Revert.
  ResolvedLinkDns dns{ResolvedLinkDns::Hooks{
      [this] { return runs; }, [this](const NetDevice&) { return linkThere; },
      [this](const std::vector<std::string>& argv) -> zulErr::Status {
        ran.push_back(argv);
        // argv[1] is the resolvectl subcommand: dns, domain or revert.
        if (argv.size() > 1 && argv[1] == failing) {
          // The text mimics a failed command. Set and Revert must only add their own prefix to it,
          // and the expectations below check exactly that.
          return zulErr::Fail(argv[0] + " " + argv[1] + ": exit status 1: Failed");
        }
        return {};
      }}};
};

const NetDevice kTun(7, "pallowin0", {});
const std::vector<IP> kServers{IP::V4(114, 114, 114, 114), IP::V4(8, 8, 8, 8)};

TEST(ResolvedLinkDns, SetsServersAndTheCatchAllDomainAndRevertsThem) {
  machine m;
  ASSERT_TRUE(m.dns.Set(kTun, kServers));
  ASSERT_TRUE(m.dns.Revert(kTun));
  // The servers come in the order given, then the catch-all domain, then the revert from the
  // explicit Revert call.
  EXPECT_EQ(m.ran, (Argvs{{"resolvectl", "dns", "pallowin0", "114.114.114.114", "8.8.8.8"},
                          {"resolvectl", "domain", "pallowin0", "~."},
                          {"resolvectl", "revert", "pallowin0"}}));
  // A link that is already gone has nothing left to revert.
  m.ran.clear();
  // Revert asks linkExists first, so a vanished link runs no command.
  m.linkThere = false;
  EXPECT_TRUE(m.dns.Revert(kTun));
  EXPECT_TRUE(m.ran.empty());
}

TEST(ResolvedLinkDns, FailuresAreErrorsAndAHalfSetLinkIsReverted) {
  machine dnsFails;
  dnsFails.failing = "dns";
  EXPECT_EQ(dnsFails.dns.Set(kTun, kServers).error().Message(),
            "[SetLinkDns] resolvectl dns: exit status 1: Failed");
  // Set stops at the failed dns command; no domain command follows.
  EXPECT_EQ(dnsFails.ran.size(), 1u);

  machine domainFails;
  domainFails.failing = "domain";
  EXPECT_EQ(domainFails.dns.Set(kTun, kServers).error().Message(),
            "[SetLinkDns] resolvectl domain: exit status 1: Failed");
  // Three commands were run: dns, the failed domain, and the revert of the half-set link.
  ASSERT_EQ(domainFails.ran.size(), 3u);
  EXPECT_EQ(domainFails.ran[2], (std::vector<std::string>{"resolvectl", "revert", "pallowin0"}));

  machine revertFails;
  revertFails.failing = "revert";
  EXPECT_EQ(revertFails.dns.Revert(kTun).error().Message(),
            "[RevertLinkDns] resolvectl revert: exit status 1: Failed");
}

TEST(ResolvedLinkDns, WithoutResolvedNothingRunsAndTheReasonIsLogged) {
  machine m;
  // With resolved not running, Set and Revert both succeed without running anything.
  m.runs = false;
  zulTesting::LogCapture log;
  EXPECT_TRUE(m.dns.Set(kTun, kServers));
  EXPECT_TRUE(m.dns.Revert(kTun));
  EXPECT_TRUE(m.ran.empty());
  std::string lines;
  for (const std::string& l : log.Lines()) lines += l + "\n";
  EXPECT_NE(lines.find("[SetLinkDns] systemd-resolved is not running"), std::string::npos) << lines;
  // In the captured form the message and the blank-joined server list are separate quoted fields.
  EXPECT_NE(lines.find("DNS servers not set on pallowin0:\",\"114.114.114.114 8.8.8.8\""),
            std::string::npos)
      << lines;
}

TEST(ResolvedLinkDns, RunningMeansSomethingAnswersOnTheSocket) {
  auto dir =
      std::filesystem::temp_directory_path() / ("pallowin-resolved-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "io.systemd.Resolve").string();
  // Nothing exists at the path yet.
  EXPECT_FALSE(ResolvedLinkDns::SocketAnswers(path)) << "no socket file";
  {
    zulSys::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    // A bound, listening socket accepts the connect into its backlog without any accept call.
    EXPECT_TRUE(ResolvedLinkDns::SocketAnswers(path));
  }
  // Closing the listener leaves the socket file on disk, but connect is refused, so the probe
  // reports false.
  EXPECT_FALSE(ResolvedLinkDns::SocketAnswers(path)) << "a socket file left by a stopped service";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zulNet
