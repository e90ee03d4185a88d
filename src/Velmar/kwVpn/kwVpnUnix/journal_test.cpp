// The journal of system changes and the recovery at start: its text, a run
// that dies with the tunnel up, and damaged journals.
#include "Velmar/kwVpn/kwVpnUnix/journal.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "Velmar/kwVpn/kwVpnClient/tunnelTestSupport.h"
#include "Velmar/kwVpn/kwVpnUnix/client.h"
#include "Velmar/kwVpn/kwVpnUnix/vpnSystemFake_test.h"

namespace kwVpnUnix {
namespace {

using kwVpnClient::testing::LogCapture;
using testing::Machine;
using testing::Strings;

// The fake machine's route table once every tunnel change is undone; its third row is the user's
// own route, not the tunnel's.
const Strings kMachineTable = {
    "0.0.0.0/0 via 192.168.1.1 if 2 metric 25",
    "192.168.1.0/24 via 0.0.0.0 if 2 metric 25",
    "1.2.3.4/32 via 10.8.0.1 if 3 metric 25",
};

SystemChange hostRoute(std::string net, std::string gw) {
  // Fields go in declaration order: Kind, Net, Gateway, IfIndex, IfName.
  return {SystemChange::ChangeKind::HostRoute, std::move(net), std::move(gw), 0, ""};
}
SystemChange deviceRoutes(int index, std::string name) {
  // Every device-routes change here uses the same far-end gateway, 172.21.0.2.
  return {SystemChange::ChangeKind::DeviceRoutes, "", "172.21.0.2", index, std::move(name)};
}
SystemChange linkDns(int index, std::string name) {
  return {SystemChange::ChangeKind::LinkDns, "", "", index, std::move(name)};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& text) {
  // The temporary stream truncates the file and writes the text, then closes at the end of the
  // statement.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(JournalText, RoundTripsAndRefusesEveryTornOrDamagedText) {
  std::vector<SystemChange> changes = {hostRoute("1.2.3.4/32", "192.168.1.1"),
                                       deviceRoutes(7, "Local Area Connection 2"),
                                       linkDns(12, "tun0")};
  std::string text = FormatJournal(changes);
  EXPECT_TRUE(
      text.starts_with("pallowin-tunnel-journal 1\nhostRoute 1.2.3.4/32 192.168.1.1\n"
                       "deviceRoutes 7 172.21.0.2 Local Area Connection 2\nlinkDns 12 tun0\n"
                       "crc32 "))
      << text;
  auto back = ParseJournal(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, changes);
  // An empty list formats to the header plus a checksum line and parses back to no changes.
  EXPECT_EQ(ParseJournal(FormatJournal({}))->size(), 0u);

  // A write torn anywhere never reads as a journal.
  for (size_t n = 0; n < text.size(); ++n) {
    auto torn = ParseJournal(text.substr(0, n));
    ASSERT_FALSE(torn) << "torn at " << n;
    EXPECT_TRUE(torn.error().Message().starts_with("[SystemChangeJournal] damaged journal: "));
  }
  // Any changed byte neither.
  for (size_t i = 0; i < text.size(); ++i) {
    std::string damaged = text;
    // Flipping one bit per byte must be caught by the checksum, the version line or the placement
    // of the tag.
    damaged[i] = static_cast<char>(damaged[i] ^ 0x04);
    ASSERT_FALSE(ParseJournal(damaged)) << "changed at " << i;
  }
  // A later version, or a line this version does not read, even with a good checksum.
  auto withChecksum = [](const std::string& body) {
    uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()),
                      static_cast<uInt>(body.size()));
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08lx", crc & 0xffffffffu);
    return body + "crc32 " + hex + "\n";
  };
  ASSERT_TRUE(ParseJournal(withChecksum("pallowin-tunnel-journal 1\nlinkDns 3 eth0\n")));
  // Each pair holds a body and the expected reason. For a bad change line, that reason is the line
  // itself.
  const std::pair<const char*, const char*> refused[] = {
      {"pallowin-tunnel-journal 2\n", "unknown version: pallowin-tunnel-journal 2"},
      {"pallowin-tunnel-journal 1\nhostRoute 1.2.3.4/32\n", "hostRoute 1.2.3.4/32"},
      {"pallowin-tunnel-journal 1\ndeviceRoutes x 172.21.0.2 tun0\n",
       "deviceRoutes x 172.21.0.2 tun0"},
      {"pallowin-tunnel-journal 1\nlinkDns -1 tun0\n", "linkDns -1 tun0"},
      {"pallowin-tunnel-journal 1\nroute 1.2.3.4/32 1.1.1.1\n", "route 1.2.3.4/32 1.1.1.1"},
  };
  for (auto [body, why] : refused) {
    auto r = ParseJournal(withChecksum(body));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().Message(), std::string("[SystemChangeJournal] damaged journal: ") + why);
  }
}

// A request's routes and DNS, made through the fake system while a second
// journal reader looks at the file at every route change, as a process killed
// at that moment would leave it.
class watchedRoutes : public zulNet::RouteSystem {
 public:
  using Row = zulNet::mIB_IPFORWARDROW;
  // Passes every call to the fake. Creating or setting a route is first checked against the file
  // through reader_, a second journal on the same directory.
  watchedRoutes(zulNetTesting::RouteSystemFake& inner, std::string dir)
      : inner_(inner), reader_(std::move(dir)) {}
  std::vector<std::string> missing;  // changes made before they were on file

  zulErr::Result<std::vector<zulNet::NetDevice>> ListDevices() override {
    return inner_.ListDevices();
  }
  // Reads and deletes pass straight through; only creating or setting a route is checked.
  zulErr::Result<std::vector<Row>> ReadForwardTable() override { return inner_.ReadForwardTable(); }
  zulErr::Result<RowResult> CreateEntry(const Row& row) override {
    check(row);
    return inner_.CreateEntry(row);
  }
  zulErr::Result<RowResult> SetEntry(const Row& row) override {
    check(row);
    return inner_.SetEntry(row);
  }
  zulErr::Result<RowResult> DeleteEntry(const Row& row) override { return inner_.DeleteEntry(row); }

 private:
  // A route through the tunnel's far end needs its device on file, a host
  // route its own entry.
  void check(const Row& row) {
    // Rereads the file on every check, as a freshly started process would. An unreadable journal
    // is listed with its error.
    auto changes = reader_.Reload();
    std::string text = zulNetTesting::RouteSystemFake::Text(row);
    if (!changes) {
      missing.push_back(text + " (" + changes.error().Message() + ")");
      return;
    }
    bool onFile = false;
    for (const auto& c : *changes) {
      if (c.Kind == SystemChange::ChangeKind::DeviceRoutes)
        onFile |= static_cast<int>(row.DwForwardIfIndex) == c.IfIndex;
      if (c.Kind == SystemChange::ChangeKind::HostRoute)
        onFile |= text.starts_with(c.Net + " via " + c.Gateway + " ");
    }
    if (!onFile) missing.push_back(text);
  }
  zulNetTesting::RouteSystemFake& inner_;
  SystemChangeJournal reader_;
};

TEST(Recovery, ARunKilledWithTheTunnelUpIsUndoneExactlyAtTheNextStart) {
  Machine m;
  watchedRoutes watched(m.sys, m.dir.Str());
  VpnSystem sys = m.System();
  sys.Routes = &watched;
  {
    NewVpnClientRequestRequest in;
    in.IsChinaNotRoute = true;
    auto r = NewVpnClientRequest(in, sys);
    auto a = r.Dialer("udp", "1.2.3.4:31004");
    auto b = r.Dialer("udp", "5.6.7.8:31005");
    auto dev = r.EstablishTun(1399);
    ASSERT_TRUE(a && b && dev);
    // The run has installed far more routes than the three in the machine's table.
    ASSERT_GT(m.sys.Table().size(), 3000u);
    // The process dies here: nothing is closed.
  }
  EXPECT_EQ(watched.missing, Strings{}) << "every change was on file before it was made";

  m.Restart();  // the next start
  m.sys.ClearCalls();
  LogCapture logs;
  auto st = RecoverTunnelSystemChanges(m.System());
  ASSERT_TRUE(st) << st.error().Message();
  // Recovery removes only the tunnel's routes, so the user's route through index 3 stays.
  EXPECT_EQ(m.sys.Table(), kMachineTable) << "the user's own route to 1.2.3.4 stays";
  EXPECT_EQ(m.journal->Changes().size(), 0u);
  EXPECT_EQ(ParseJournal(readFile(m.journal->Path()))->size(), 0u);
  // The linkDns fake keeps the run's set call, followed by the recovery's revert on index 7.
  EXPECT_EQ(m.linkDns->Calls(), (Strings{"set 7 114.114.114.114 8.8.8.8", "revert 7"}));
  // Four changes are undone: two host routes, the device routes and the link DNS.
  EXPECT_EQ(logs.Count("kwVpnUnix", "[RecoverTunnelSystemChanges] undone"), 4u);

  m.sys.ClearCalls();
  EXPECT_TRUE(RecoverTunnelSystemChanges(m.System()));
  // The journal was emptied, so recovery makes no system calls.
  EXPECT_TRUE(m.sys.Calls().empty()) << "a second start finds nothing to do";
}

TEST(Recovery, MatchesEachChangeExactly) {
  Machine m;
  // Both journaled device-routes entries differ from the live devices by name, so neither device's
  // routes may be removed.
  m.sys.AddRoute("1.2.3.4/32", "192.168.1.1", 2, 30);  // a server route left behind
  m.sys.AddRoute("8.8.8.0/24", "172.21.0.2", 3, 30);   // on index 3, which is not our device
  m.journal->MustRecord(hostRoute("1.2.3.4/32", "192.168.1.1"));
  m.journal->MustRecord(deviceRoutes(7, "Pallowin Adapter"));  // a device that is gone
  m.journal->MustRecord(deviceRoutes(3, "Pallowin Adapter"));  // its index now another's
  m.journal->MustRecord(linkDns(7, "tun-gone"));
  m.Restart();
  auto st = RecoverTunnelSystemChanges(m.System());
  ASSERT_TRUE(st) << st.error().Message();
  Strings want = kMachineTable;
  want.push_back("8.8.8.0/24 via 172.21.0.2 if 3 metric 30");
  EXPECT_EQ(m.sys.Table(), want);
  EXPECT_TRUE(m.linkDns->Calls().empty()) << "no DNS revert for a device that is gone";
  EXPECT_TRUE(m.journal->Changes().empty());
}

TEST(Recovery, AChangeThatCannotBeUndoneStaysForTheNextStart) {
  Machine m;
  m.sys.AddRoute("1.2.3.4/32", "192.168.1.1", 2, 30);
  m.sys.AddRoute("5.6.7.8/32", "192.168.1.1", 2, 30);
  m.journal->MustRecord(hostRoute("1.2.3.4/32", "192.168.1.1"));
  m.journal->MustRecord(hostRoute("5.6.7.8/32", "192.168.1.1"));
  m.Restart();
  m.sys.FailNext("delete", "delete failed");
  LogCapture logs;
  auto st = RecoverTunnelSystemChanges(m.System());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "[RecoverTunnelSystemChanges] route 1.2.3.4/32 via 192.168.1.1: delete failed");
  EXPECT_EQ(logs.Count("error", "delete failed"), 1u);
  ASSERT_EQ(m.journal->Changes().size(), 1u);
  // Three rows from the machine table plus the server route that failed to be removed.
  EXPECT_EQ(m.sys.Table().size(), 4u) << "the other change was undone";
  m.Restart();
  EXPECT_TRUE(RecoverTunnelSystemChanges(m.System()));
  EXPECT_EQ(m.sys.Table(), kMachineTable);
}

// A field that would split its line is refused before anything is written, so
// a crafted text can never become a second change for the next start to undo.
TEST(Recovery, AFieldThatWouldSplitItsLineIsRefusedAndNothingIsWritten) {
  Machine m;
  m.journal->MustRecord(hostRoute("1.2.3.4/32", "192.168.1.1"));
  const SystemChange bad[] = {
      hostRoute("5.6.7.8/32\ndeviceRoutes 2 192.168.1.1 eth0", "192.168.1.1"),
      hostRoute("5.6.7.8/32", "192.168.1.1 x"),
      deviceRoutes(7, "tun0\nlinkDns 2 eth0"),
  };
  // Each bad change panics before the lock is taken, so neither memory nor the file changes.
  for (const auto& c : bad) {
    EXPECT_EQ(testing::raisedText([&] { m.journal->MustRecord(c); }),
              "[SystemChangeJournal] a change with a blank or line break in a field");
  }
  m.Restart();
  // After a restart only the first, valid record is on file.
  ASSERT_EQ(m.journal->Changes().size(), 1u);
  EXPECT_EQ(m.journal->Changes()[0].Net, "1.2.3.4/32");
  // An interface name may hold inner blanks (Windows adapter names do).
  m.journal->MustRecord(deviceRoutes(7, "Pallowin Adapter"));
  m.Restart();
  EXPECT_EQ(m.journal->Changes().size(), 2u);
}

TEST(Recovery, ADamagedJournalIsReportedMovedAsideAndTouchesNothing) {
  Machine m;
  m.sys.AddRoute("1.2.3.4/32", "192.168.1.1", 2, 30);
  m.journal->MustRecord(hostRoute("1.2.3.4/32", "192.168.1.1"));
  std::string good = readFile(m.journal->Path());
  const std::pair<const char*, std::string> damages[] = {
      {"torn", good.substr(0, good.size() / 2)},
      {"empty", ""},
      {"garbage", "\x01\x02not a journal\n"},
  };
  for (const auto& [name, text] : damages) {
    SCOPED_TRACE(name);
    // Each damaged text replaces the good journal before a restart.
    writeFile(m.journal->Path(), text);
    m.Restart();
    m.sys.ClearCalls();
    LogCapture logs;
    auto st = RecoverTunnelSystemChanges(m.System());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(
        "[RecoverTunnelSystemChanges] [SystemChangeJournal] damaged journal: "))
        << st.error().Message();
    EXPECT_EQ(logs.Count("error", "damaged journal"), 1u);
    EXPECT_TRUE(m.sys.Calls().empty()) << "no route is touched";
    EXPECT_EQ(m.sys.Table().size(), 4u);
    // The damaged file was renamed aside rather than left in place.
    EXPECT_FALSE(std::filesystem::exists(m.journal->Path()));
    EXPECT_EQ(readFile(m.journal->Path() + ".damaged"), text) << "kept for a look";
    // With the file gone, the second recovery finds no journal and succeeds.
    EXPECT_TRUE(RecoverTunnelSystemChanges(m.System())) << "reported once";
    // Records start afresh.
    m.journal->MustRecord(hostRoute("9.9.9.9/32", "192.168.1.1"));
    EXPECT_EQ(ParseJournal(readFile(m.journal->Path()))->size(), 1u);
    // The gateway may be empty, since host routes match on Net alone. This leaves the journal
    // empty for the next round.
    m.journal->Forget(hostRoute("9.9.9.9/32", ""));
  }
}

TEST(Recovery, AReinstallOverAStaleRouteReplacesIt) {
  Machine m;
  // A leftover server route with metric 99 that the journal does not know about.
  m.sys.AddRoute("1.2.3.4/32", "192.168.1.1", 2, 99);  // left by a killed run, not recovered
  auto r = NewVpnClientRequest({}, m.System());
  m.sys.ClearCalls();
  auto c = r.Dialer("udp", "1.2.3.4:31004");
  ASSERT_TRUE(c) << c.error().Message();
  Strings calls = m.sys.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "create 1.2.3.4/32 via 192.168.1.1 if 2 metric 30");
  // The last two calls create the server route and then set it with metric 30, replacing the stale
  // one.
  EXPECT_EQ(calls.back(), "set 1.2.3.4/32 via 192.168.1.1 if 2 metric 30");
  EXPECT_TRUE((*c)->Close());
  // Closing the dialer removes the server route, leaving only the machine's own table.
  EXPECT_EQ(m.sys.Table(), kMachineTable);
}

}  // namespace
}  // namespace kwVpnUnix
