// The tunnel set-up against the Linux kernel, each test in a network
// namespace of its own (zulNetTesting/netns.h) with a LAN device (one end of a
// veth pair, 10.20.0.5/24, default gateway 10.20.0.1): the real route system,
// TUN device, link DNS and UDP dialer, with a journal in a fresh directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "Velmar/kwVpn/kwVpnNotChinaRoute/notInChina.h"
#include "Velmar/kwVpn/kwVpnUnix/client.h"
#include "zul/zulNet/zulNetTesting/netns.h"
#include "zul/zulTesting/zulTesting.h"

namespace kwVpnUnix {
namespace {

using zulNetTesting::Ip;
using zulNetTesting::IpJson;
using Strings = std::vector<std::string>;

void lanUp() {
  Ip({"link", "set", "lo", "up"});
  Ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
  Ip({"addr", "add", "10.20.0.5/24", "dev", "lan0"});
  Ip({"link", "set", "lan0", "up"});
  Ip({"link", "set", "lan1", "up"});
  Ip({"route", "add", "default", "via", "10.20.0.1", "dev", "lan0"});
}

// The main table as "dst via gw dev name metric m", sorted.
Strings mainTable() {
  Strings out;
  for (const auto& r : IpJson({"-4", "route", "show", "table", "main"})) {
    std::string s = r.value("dst", "?");
    if (r.contains("gateway")) s += " via " + r["gateway"].get<std::string>();
    s += " dev " + r.value("dev", "?");
    if (r.contains("metric")) s += " metric " + std::to_string(r["metric"].get<int>());
    out.push_back(s);
  }
  // Sorting makes the before/after comparisons independent of the kernel's listing order.
  std::sort(out.begin(), out.end());
  return out;
}

size_t countVia(const Strings& table, const std::string& gateway) {
  return static_cast<size_t>(std::count_if(table.begin(), table.end(), [&](const std::string& r) {
    return r.find(" via " + gateway + " ") != std::string::npos;
  }));
}

bool has(const Strings& table, const std::string& row) {
  return std::find(table.begin(), table.end(), row) != table.end();
}

// A tunnel device is recognised by its name prefix "pallowin" only.
bool tunDeviceExists() {
  for (const auto& l : IpJson({"link", "show"}))
    if (l.value("ifname", "").starts_with("pallowin")) return true;
  return false;
}

NewVpnClientRequestRequest input(bool notChina) {
  NewVpnClientRequestRequest in;
  in.UserId = "user-1";
  in.UserSk = "secret-1";
  // The flag picks between the two routing modes: false expects two tunnel routes, true one per
  // not-China list line plus one.
  in.IsChinaNotRoute = notChina;
  return in;
}

TEST(SetUpOnTheKernel, AllTrafficAndAServerRouteComeAndGo) {
  PALLOWIN_IN_FRESH_NETNS([] {
    lanUp();
    const Strings before = mainTable();
    zulTesting::TempDir dir;
    SystemChangeJournal journal(dir.Str());
    VpnSystem sys = DefaultVpnSystem();
    sys.Journal = &journal;
    auto r = NewVpnClientRequest(input(false), sys);
    ASSERT_TRUE(r.CanConnect());

    auto conn = r.Dialer("udp", "10.30.0.7:31004");
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_TRUE(has(mainTable(), "10.30.0.7 via 10.20.0.1 dev lan0 metric 30"));
    auto dev = r.EstablishTun(1399);
    ASSERT_TRUE(dev) << dev.error().Message();
    Strings up = mainTable();
    EXPECT_EQ(countVia(up, "172.21.0.2"), 2u);
    EXPECT_TRUE(has(up, "default via 10.20.0.1 dev lan0")) << "the default route stays";
    bool halves = std::any_of(up.begin(), up.end(), [](const std::string& s) {
      return s.starts_with("0.0.0.0/1 via 172.21.0.2 dev pallowin") && s.ends_with(" metric 30");
    });
    EXPECT_TRUE(halves);
    // Three changes are on record while up; after both closes none are.
    EXPECT_EQ(journal.Changes().size(), 3u);

    // Closing the device, then the connection, must bring the table back exactly to `before`,
    // including removal of the server route.
    EXPECT_TRUE((*dev)->Close());
    EXPECT_TRUE((*conn)->Close());
    EXPECT_EQ(mainTable(), before);
    EXPECT_FALSE(tunDeviceExists());
    EXPECT_TRUE(journal.Changes().empty());
  });
}

TEST(SetUpOnTheKernel, TheNotChinaListGoesInAndOut) {
  PALLOWIN_IN_FRESH_NETNS([] {
    lanUp();
    const Strings before = mainTable();
    zulTesting::TempDir dir;
    SystemChangeJournal journal(dir.Str());
    VpnSystem sys = DefaultVpnSystem();
    sys.Journal = &journal;
    auto start = std::chrono::steady_clock::now();
    auto dev = NewVpnClientRequest(input(true), sys).EstablishTun(1399);
    ASSERT_TRUE(dev) << dev.error().Message();
    auto took = std::chrono::steady_clock::now() - start;
    auto lines = kwVpnNotChinaRoute::ListLines(kwVpnNotChinaRoute::NotInChinaDataListString());
    Strings up = mainTable();
    EXPECT_EQ(countVia(up, "172.21.0.2"), lines.size() + 1);
    EXPECT_TRUE(std::any_of(up.begin(), up.end(), [](const std::string& s) {
      return s.starts_with("114.114.114.114 via 172.21.0.2 dev pallowin") &&
             s.ends_with(" metric 30");
    }));
    // The timing is only printed; nothing asserts on it.
    std::cout << "not-China set-up: " << lines.size() + 1 << " routes in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms"
              << std::endl;
    EXPECT_TRUE((*dev)->Close());
    EXPECT_EQ(mainTable(), before);
  });
}

TEST(SetUpOnTheKernel, AKilledRunIsUndoneAtTheNextStart) {
  PALLOWIN_IN_FRESH_NETNS([] {
    lanUp();
    const Strings before = mainTable();
    zulTesting::TempDir dir;
    {
      SystemChangeJournal journal(dir.Str());
      VpnSystem sys = DefaultVpnSystem();
      sys.Journal = &journal;
      auto r = NewVpnClientRequest(input(false), sys);
      auto conn = r.Dialer("udp", "10.30.0.7:31004");
      auto dev = r.EstablishTun(1399);
      ASSERT_TRUE(conn && dev);
      // Dies here: nothing is closed. The kernel takes the TUN device with
      // its routes when the descriptor goes; the server route stays.
    }
    // The TUN device is gone with its routes, but the server host route is left behind.
    EXPECT_FALSE(tunDeviceExists());
    EXPECT_TRUE(has(mainTable(), "10.30.0.7 via 10.20.0.1 dev lan0 metric 30"));

    // A new journal over the same directory reads what the first one left. Recovery undoes it and
    // empties the journal.
    SystemChangeJournal journal(dir.Str());  // the next start
    VpnSystem sys = DefaultVpnSystem();
    sys.Journal = &journal;
    auto st = RecoverTunnelSystemChanges(sys);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(mainTable(), before);
    EXPECT_TRUE(journal.Changes().empty());
  });
}

}  // namespace
}  // namespace kwVpnUnix
