// The two servers over a real accounts database: admission by session key and
// allowance, the connection limit of the account, and traffic counted into
// the account. The kernel device is replaced by an in-memory one.
#include "devserver/devVpn/devVpn.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "Velmar/kwVpn/kwVpnPacket/packetUdp.h"
#include "Velmar/kwVpn/kwVpnTesting/packetDeviceFake.h"
#include "devserver/devAuth/secret.h"
#include "devserver/devVpnTesting/rawClient.h"
#include "zul/zulRand/zulRand.h"
#include "zul/zulTesting/zulTesting.h"

namespace devVpn {
namespace {

using namespace std::chrono_literals;
using devVpnTesting::RawClient;
using Bytes = std::vector<uint8_t>;

// Wall-clock seconds; serves as the accounts' clock and as the time given to the store's lookups.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class VpnServers : public ::testing::Test {
 protected:
  // Each test gets a fresh database in a randomly named temporary directory, so no accounts are
  // shared between tests.
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("devVpn_test_" + zulRand::MustCryptoRandHex(6));
    std::filesystem::create_directories(dir_);
    store_ = std::move(*devStore::Store::Open(dir_ / "db"));
    accounts_ = std::make_unique<devAccount::Accounts>(*store_, hasher_, keys_, now);
  }
  // Teardown goes in dependency order: the servers stop first, since they hold a reference to the
  // accounts, then the accounts, then the store, then the files.
  void TearDown() override {
    if (servers_) servers_->Stop();
    servers_.reset();
    accounts_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The connection limit defaults to 2; trial is the byte allowance that TestTransfer later
  // reports as what is left.
  devStore::Account MakeUser(const std::string& name, int64_t trial, int64_t limit = 2) {
    return *store_->CreateAccount(name, *hasher_.Hash("pw"), now(), trial, limit);
  }
  // Port 0 lets each server take a free port. Without devices, both namespaces and the opener stay
  // empty, which Start accepts. With devices, the namespace names only let the fake opener record
  // each server's fake device in in_ or out_.
  void StartServers(bool withDevices) {
    Config c;
    c.InChinaPort = 0;
    c.OutChinaPort = 0;
    c.CountInterval = 1s;
    DeviceOpener open;
    if (withDevices) {
      c.InChinaNetns = "test-in";
      c.OutChinaNetns = "test-out";
      open = [this](const std::string& netns,
                    const devVpnCore::PoolConfig&) -> zulErr::Result<zulNet::PacketDevicePtr> {
        auto d = std::make_shared<kwVpnTesting::PacketDeviceFake>();
        (netns == "test-in" ? in_ : out_) = d;
        return d;
      };
    }
    // Dereferencing the result assumes Start succeeded; a failure here would not be reported as an
    // error message.
    servers_ = std::move(*Servers::Start(c, *accounts_, open));
  }
  std::string InAddr() { return "127.0.0.1:" + std::to_string(servers_->InChinaPort()); }
  std::string OutAddr() { return "127.0.0.1:" + std::to_string(servers_->OutChinaPort()); }
  std::unique_ptr<RawClient> Dial(const std::string& addr) { return *RawClient::Dial(addr); }

  devAuth::PasswordHasher hasher_{devAuth::PasswordCost{256, 1, 1}};
  devAuth::SessionKeys keys_{devAuth::Key{7}};
  std::filesystem::path dir_;
  std::unique_ptr<devStore::Store> store_;
  std::unique_ptr<devAccount::Accounts> accounts_;
  std::unique_ptr<Servers> servers_;
  std::shared_ptr<kwVpnTesting::PacketDeviceFake> in_, out_;
};

TEST_F(VpnServers, AdmitByTheAccountsSessionKeyAndAllowance) {
  auto user = MakeUser("u@example.com", 1 << 20);
  // An account with a zero allowance is refused with the no-traffic text even though its key is
  // valid.
  auto empty = MakeUser("empty@example.com", 0);
  StartServers(false);
  // Both ports were chosen by the kernel, so two live sockets must differ.
  EXPECT_NE(servers_->InChinaPort(), servers_->OutChinaPort());
  for (const auto& addr : {InAddr(), OutAddr()}) {
    auto c = Dial(addr);
    EXPECT_EQ(c->Auth(user.Id, keys_.For(user))->Cmd, kwVpnCommon::CmdNewClientId) << addr;
  }
  struct {
    const char* name;
    std::string id, sk, text;
  } refused[] = {
      {"stale session key", user.Id, "0123456789abcdef0123456789abcdef",
       "邮箱与密码不匹配，请重新输入"},
      {"unknown account", "nobody", keys_.For(user), "邮箱与密码不匹配，请重新输入"},
      {"no traffic left", empty.Id, keys_.For(empty), "没有流量啦！"},
  };
  // Each refusal still gets a reply, a CmdError carrying the text, rather than a dropped datagram.
  for (auto& c : refused) {
    auto r = Dial(InAddr())->Auth(c.id, c.sk);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Cmd, kwVpnCommon::CmdError) << c.name;
    EXPECT_EQ(r->ErrorMessage, c.text) << c.name;
  }
  // A new password makes the old key fail at once.
  ASSERT_TRUE(store_->SetPasswordHash("u@example.com", *hasher_.Hash("new")));
  auto r = Dial(OutAddr())->Auth(user.Id, keys_.For(user));
  EXPECT_EQ(r->ErrorMessage, "邮箱与密码不匹配，请重新输入");
}

TEST_F(VpnServers, TheAccountsConnectionLimitEndsTheOldestClient) {
  // With a connection limit of 1, the second admission must evict the first.
  auto user = MakeUser("one@example.com", 1 << 20, 1);
  StartServers(false);
  auto first = Dial(OutAddr());
  ASSERT_EQ(first->Auth(user.Id, keys_.For(user))->Cmd, kwVpnCommon::CmdNewClientId);
  auto second = Dial(OutAddr());
  ASSERT_EQ(second->Auth(user.Id, keys_.For(user))->Cmd, kwVpnCommon::CmdNewClientId);
  // The evicted client is told with an error command rather than being left to time out.
  auto told = first->ReceiveCmd(kwVpnCommon::CmdError);
  ASSERT_TRUE(told) << told.error().Message();
  EXPECT_EQ(told->ErrorMessage, "SessionIdNotExist");
  // The second session still answers keep-alives, so it was the first one that ended.
  ASSERT_TRUE(second->SendKeepAlive(3));
  EXPECT_TRUE(second->ReceiveCmd(kwVpnCommon::CmdKeepAlive));
}

TEST_F(VpnServers, TrafficIsCountedIntoTheAccountUntilItsAllowanceIsGone) {
  const int64_t trial = 50'000;
  auto user = MakeUser("t@example.com", trial);
  StartServers(true);
  ASSERT_TRUE(in_ && out_);
  auto c = Dial(OutAddr());
  ASSERT_EQ(c->Auth(user.Id, keys_.For(user))->Cmd, kwVpnCommon::CmdNewClientId);

  // 10 packets of 1000 bytes up, one of 1000 down.
  Bytes body(972, 0x42);
  // 972 body bytes plus a 20-byte IP header and an 8-byte UDP header make each packet 1000 bytes,
  // the unit that the counts below use.
  auto up =
      kwVpnPacket::NewUdpIpPacket({kwVpnCommon::ClientIp, 1000, {93, 184, 216, 34}, 80}, body);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(c->SendData(up.SerializeToBuf()));
  // Waiting until the fake device has all ten packets ensures the upload went through before the
  // reply is injected.
  ASSERT_TRUE(out_->WaitWritten(10, 20s));
  // Addressed to the session address this single client is expected to hold in the out-of-China
  // server's pool, so the server rewrites it back to the client.
  auto down = kwVpnPacket::NewUdpIpPacket({{93, 184, 216, 34}, 80, {172, 21, 0, 3}, 1000}, body);
  auto bytes = down.SerializeToBuf();
  out_->Inject(Bytes(bytes.begin(), bytes.end()));
  ASSERT_TRUE(c->ReceiveCmd(kwVpnCommon::CmdData));

  auto left = [&] { return (*store_->FindById(user.Id, now()))->TestTransfer; };
  // Eleven packets of 1000 bytes (ten up, one down) make 11,000 bytes. Traffic is counted once per
  // CountInterval of 1 s, hence the wait.
  zulTesting::WaitUntil([&] { return left() == trial - 11'000; }, 20s);
  EXPECT_EQ(left(), trial - 11'000);
  EXPECT_EQ((*store_->FindById(user.Id, now()))->UsedTransfer, 11'000);

  // Past the allowance the session ends with the service's text.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(c->SendData(up.SerializeToBuf()));
  // Forty more packets bring the total to 51,000 bytes, past the 50,000 allowance, so the session
  // must end.
  auto end = c->ReceiveCmd(kwVpnCommon::CmdError, 20s);
  ASSERT_TRUE(end) << end.error().Message();
  EXPECT_EQ(end->ErrorMessage, "没有流量啦！");
  // The allowance stops at zero rather than going negative.
  EXPECT_EQ(left(), 0);
  // The ended session is also gone from the core's session table.
  EXPECT_EQ(servers_->OutChina().GetCore().GetStats().Sessions, 0u);
}

}  // namespace
}  // namespace devVpn
