/*
 * Exercises Accounts against a real store opened in a fresh temporary directory, with a clock
 * pinned at kNow. Each test starts with one account whose password is "right" and whose trial
 * allowance is 100 bytes. The tests check logins, session keys across a password change, and how
 * tunnel admission and counting follow the allowance and paid periods. TearDown releases the
 * Accounts before the store it refers to, then deletes the directory.
 */
#include "devserver/devAccount/devAccountLogic.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "devserver/devAuth/secret.h"
#include "zul/zulRand/zulRand.h"

namespace devAccount {
namespace {

// Every clock read by Accounts returns this value, so the paid periods below are placed relative
// to it.
constexpr int64_t kNow = 1'800'000'000;

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("devAccount_test_" + zulRand::MustCryptoRandHex(6));
    std::filesystem::create_directories(dir_);
    store_ = std::move(*devStore::Store::Open(dir_ / "db"));
    user_ = *store_->CreateAccount("user@example.com", *hasher_.Hash("right"), kNow, 100);
    accounts_ = std::make_unique<Accounts>(*store_, hasher_, keys_, [] { return kNow; });
  }
  void TearDown() override {
    // accounts_ holds a reference to *store_, so it is destroyed first.
    accounts_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  devAuth::PasswordHasher hasher_{devAuth::PasswordCost{256, 1, 1}};
  devAuth::SessionKeys keys_{devAuth::Key{9}};
  std::filesystem::path dir_;
  std::unique_ptr<devStore::Store> store_;
  devStore::Account user_;
  std::unique_ptr<Accounts> accounts_;
};

TEST_F(AccountsTest, LoginChecksThePasswordAndRemembersTheDevice) {
  // The name differs from the stored one only in case and still logs in. The device id, with its
  // spaces and CR/LF, must come back byte for byte, both in the returned account and from the
  // store.
  auto ok = accounts_->Login("USER@example.com", "right", "UUID  \r\n1234");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Id, user_.Id);
  EXPECT_EQ(ok->DeviceId, "UUID  \r\n1234");
  EXPECT_EQ((*store_->FindById(user_.Id, kNow))->DeviceId, "UUID  \r\n1234");
  EXPECT_EQ(accounts_->SessionKey(*ok), keys_.For(user_));

  // Covers a wrong password, an empty one, one with a trailing space, an unknown name, an empty
  // name and a 300-character name (over kMaxUsername). All of them must get exactly the same text.
  struct Case {
    std::string name, password;
  } refused[] = {{"user@example.com", "wrong"},
                 {"user@example.com", ""},
                 {"user@example.com", "right "},
                 {"nobody@example.com", "right"},
                 {"", "right"},
                 {std::string(300, 'a'), "right"}};
  for (const auto& c : refused) {
    auto r = accounts_->Login(c.name, c.password, "");
    ASSERT_FALSE(r) << c.name << "/" << c.password;
    EXPECT_EQ(r.error().Message(), "邮箱与密码不匹配，请重新输入");
  }
}

TEST_F(AccountsTest, SessionKeysStopWorkingAfterAPasswordChange) {
  std::string sk = keys_.For(user_);
  auto a = accounts_->Authenticate(user_.Id, sk);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Username, "user@example.com");

  // After the hash changes, the old key is refused. The fresh key from a new login differs from
  // it, and the old password no longer logs in.
  ASSERT_TRUE(store_->SetPasswordHash("user@example.com", *hasher_.Hash("changed")));
  struct Case {
    std::string id, sk;
  } refused[] = {{user_.Id, sk}, {user_.Id, ""}, {"", sk}, {"unknown", sk}};
  for (const auto& c : refused) {
    auto r = accounts_->Authenticate(c.id, c.sk);
    ASSERT_FALSE(r) << c.id << "/" << c.sk;
    EXPECT_EQ(r.error().Message(), std::string(kWrongPassword));
  }
  auto again = accounts_->Login("user@example.com", "changed", "");
  ASSERT_TRUE(again);
  std::string fresh = accounts_->SessionKey(*again);
  EXPECT_NE(fresh, sk);
  EXPECT_TRUE(accounts_->Authenticate(user_.Id, fresh));
  EXPECT_FALSE(accounts_->Login("user@example.com", "right", ""));

  auto read = accounts_->ReadSystemNotice(user_.Id, fresh);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->HasReadSystemNotice);
  // ReadSystemNotice authenticates first, so the stale key is refused here too.
  EXPECT_FALSE(accounts_->ReadSystemNotice(user_.Id, sk));
}

TEST_F(AccountsTest, TunnelAdmissionAndTrafficFollowTheAllowance) {
  const std::string sk = keys_.For(user_);
  ASSERT_TRUE(accounts_->AdmitTunnel(user_.Id, sk));
  EXPECT_EQ(accounts_->AdmitTunnel(user_.Id, "stale").error().Message(), kWrongPassword);

  // The trial allowance of 100 bytes counts down, and the account is refused
  // once it is gone.
  EXPECT_EQ(accounts_->CountTunnelTraffic(user_.Id, 60).value(), std::nullopt);
  auto after = (*store_->FindById(user_.Id, kNow)).value();
  EXPECT_EQ(after.TestTransfer, 40);
  EXPECT_EQ(after.UsedTransfer, 60);
  EXPECT_EQ(accounts_->CountTunnelTraffic(user_.Id, 60).value(), std::string(kNoTraffic));
  EXPECT_EQ(accounts_->AdmitTunnel(user_.Id, sk).error().Message(), kNoTraffic);

  // A paid period that has ended brings nothing back; a running one does.
  devStore::PaidChange ended{kNow - 90 * 86400, kNow - 86400, 1000};
  ASSERT_TRUE(store_->SetPaid("user@example.com", ended, kNow));
  EXPECT_EQ(accounts_->AdmitTunnel(user_.Id, sk).error().Message(), kNoTraffic);
  devStore::PaidChange running{kNow - 86400, kNow + 86400, 1000};
  ASSERT_TRUE(store_->SetPaid("user@example.com", running, kNow));
  ASSERT_TRUE(accounts_->AdmitTunnel(user_.Id, sk));
  EXPECT_EQ(accounts_->CountTunnelTraffic(user_.Id, 999).value(), std::nullopt);
  EXPECT_EQ(accounts_->CountTunnelTraffic(user_.Id, 1).value(), std::string(kNoTraffic));

  // An id with no account gives kWrongPassword as a value, not an error.
  EXPECT_EQ(accounts_->CountTunnelTraffic("gone", 1).value(), std::string(kWrongPassword));
}

}  // namespace
}  // namespace devAccount
