/*
 * Tests the admin command through Run against a real Store opened in a fresh temporary directory,
 * with a fixed clock and a scripted password input. ParseBytes and ParseTime are checked directly.
 * The fixture tests run whole command lines, then read accounts back from the store to see what
 * was written and what a failing command left unchanged.
 */
#include "devserver/devAdmin/devAdmin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "zul/zulRand/zulRand.h"

namespace devAdmin {
namespace {

// Every command's clock; the RFC 3339 cases below are this instant in three zones.
constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15T08:00:00Z

TEST(devAdmin, ParsesBytesAndTimes) {
  struct BytesCase {
    std::string_view in;
    std::optional<int64_t> out;
  } bytes[] = {{"0", 0},
               {"1500", 1500},
               {"2K", 2048},
               {"3M", 3 << 20},
               {"100G", 100LL << 30},
               {"1T", 1LL << 40},
               {"", std::nullopt},
               {"G", std::nullopt},
               {"-1", std::nullopt},
               {"1.5G", std::nullopt},
               {"9999999999T", std::nullopt}};
  for (const auto& c : bytes) EXPECT_EQ(ParseBytes(c.in), c.out) << c.in;

  // Offsets are subtracted to reach UTC: 16:00 at +08:00 and 03:00 at -05:00 are both 08:00Z. A
  // space instead of 'T', month 13 and a missing offset are refused.
  struct TimeCase {
    std::string_view in;
    std::optional<int64_t> out;
  } times[] = {{"now", kNow},
               {"2027-01-15T08:00:00Z", kNow},
               {"2027-01-15T16:00:00+08:00", kNow},
               {"2027-01-15T03:00:00-05:00", kNow},
               {"2027-01-15 08:00:00Z", std::nullopt},
               {"2027-13-15T08:00:00Z", std::nullopt},
               {"2027-01-15T08:00:00", std::nullopt},
               {"yesterday", std::nullopt}};
  for (const auto& c : times) EXPECT_EQ(ParseTime(c.in, kNow), c.out) << c.in;
  // What the admin tool shows of an account's times.
  EXPECT_EQ(devStore::TimeText(kNow), "2027-01-15T08:00:00Z");
  // A zero time is shown as "-".
  EXPECT_EQ(devStore::TimeText(0), "-");
}

class AdminTest : public ::testing::Test {
 protected:
  // A random directory suffix keeps separate runs from sharing a database.
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("devAdmin_test_" + zulRand::MustCryptoRandHex(6));
    std::filesystem::create_directories(dir_);
    store_ = std::move(*devStore::Store::Open(dir_ / "db"));
  }
  void TearDown() override {
    // The store is closed before its directory is removed.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Runs a command line; `password` is what standard input holds.
  zulErr::Status Cmd(std::vector<std::string> args, std::string password = "") {
    out_.str("");
    passwordReads_ = 0;
    // The reader captures `password` by reference, which stays valid because Run returns before
    // Cmd does. It counts reads, so tests can tell whether input was consumed.
    Env env{*store_, hasher_,
            [&] {
              ++passwordReads_;
              return zulErr::Result<std::string>(password);
            },
            [] { return kNow; }, out_};
    return devAdmin::Run(args, env);
  }
  devStore::Account Find(const std::string& name) {
    auto a = store_->FindByUsername(name, kNow);
    // Checks both the lookup result and that an account was found before dereferencing.
    EXPECT_TRUE(a && *a) << name;
    return **a;
  }

  // A low argon2 cost keeps each hash quick in tests.
  devAuth::PasswordHasher hasher_{devAuth::PasswordCost{256, 1, 1}};
  std::filesystem::path dir_;
  std::unique_ptr<devStore::Store> store_;
  std::ostringstream out_;
  int passwordReads_ = 0;
};

TEST_F(AdminTest, CreateUserHashesThePasswordFromInput) {
  ASSERT_TRUE(Cmd({"create-user", "a@example.com", "--test-transfer", "1G"}, "s3cret"));
  EXPECT_EQ(passwordReads_, 1);
  auto a = Find("a@example.com");
  EXPECT_TRUE(hasher_.Verify(a.PasswordHash, "s3cret"));
  EXPECT_EQ(a.PasswordHash.find("s3cret"), std::string::npos);
  EXPECT_EQ(a.TestTransfer, 1LL << 30);
  EXPECT_EQ(a.ConnectionLimit, 2);
  EXPECT_NE(out_.str().find("created a@example.com id " + a.Id), std::string::npos);

  // The store treats this differently cased name as the existing user.
  auto dup = Cmd({"create-user", "A@example.com"}, "x");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "user exists: A@example.com");
  // Each case trips a different check: an empty or over-long password, a space in the name, an
  // option that is not allowed, a missing or unparsable value, a missing positional, and an
  // unknown command.
  struct Case {
    std::vector<std::string> args;
    std::string password;
    std::string error;
  } bad[] = {
      {{"create-user", "b@example.com"}, "", "empty password"},
      {{"create-user", "b@example.com"}, std::string(1025, 'x'), "password longer than 1024 bytes"},
      {{"create-user", "b c"}, "x", "bad user name: b c"},
      {{"create-user", "b@example.com", "--password", "x"}, "x", "unknown option --password"},
      {{"create-user", "b@example.com", "--test-transfer"},
       "x",
       "option --test-transfer needs a value"},
      {{"create-user", "b@example.com", "--test-transfer", "lots"},
       "x",
       "--test-transfer: not a byte count: lots"},
      {{"create-user"}, "x", "create-user: expected 1 argument(s)"},
      {{"drop-table"}, "x", "unknown command drop-table"},
  };
  for (const auto& c : bad) {
    auto s = Cmd(c.args, c.password);
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().Message(), c.error);
  }
  auto all = store_->ListAccounts();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);  // no failed command left an account behind
}

TEST_F(AdminTest, SetPasswordReplacesTheHashAndTheSessionGeneration) {
  ASSERT_TRUE(Cmd({"create-user", "a@example.com"}, "old"));
  ASSERT_TRUE(Cmd({"set-password", "a@example.com"}, "new"));
  auto a = Find("a@example.com");
  EXPECT_TRUE(hasher_.Verify(a.PasswordHash, "new"));
  EXPECT_FALSE(hasher_.Verify(a.PasswordHash, "old"));
  // One password change after creation leaves SkVersion at 2.
  EXPECT_EQ(a.SkVersion, 2);
  auto missing = Cmd({"set-password", "nobody@example.com"}, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "user not found: nobody@example.com");
}

TEST_F(AdminTest, TrafficPaidPeriodUpdateAndList) {
  ASSERT_TRUE(Cmd({"create-user", "a@example.com"}, "pw"));
  ASSERT_TRUE(Cmd({"set-traffic", "a@example.com", "--test", "500M", "--used", "7"}));
  auto a = Find("a@example.com");
  EXPECT_EQ(a.TestTransfer, 500LL << 20);
  EXPECT_EQ(a.UsedTransfer, 7);
  // set-traffic with no options is refused.
  EXPECT_FALSE(Cmd({"set-traffic", "a@example.com"}));

  // A product gives the type, the allowance and the duration.
  ASSERT_TRUE(Cmd({"set-paid", "a@example.com", "--product", "month-100g"}));
  a = Find("a@example.com");
  EXPECT_EQ(a.PayStart, kNow);
  // The product month-100g yields a 30-day period, 100 GiB a month and the type ByteLimit.
  EXPECT_EQ(a.PayEnd, kNow + 30 * 86400);
  EXPECT_EQ(a.DataTransferMonth, 100LL << 30);
  EXPECT_EQ(a.ProductType, "ByteLimit");

  ASSERT_TRUE(Cmd({"set-paid", "a@example.com", "--end", "2027-03-01T00:00:00+08:00",
                   "--product-type", "ByteLimitless", "--connection-limit", "5"}));
  a = Find("a@example.com");
  // 00:00 at +08:00 is 16:00 UTC on the previous day.
  EXPECT_EQ(a.PayEnd, *ParseTime("2027-02-28T16:00:00Z", 0));
  EXPECT_EQ(a.ProductType, "ByteLimitless");
  EXPECT_EQ(a.ConnectionLimit, 5);
  // These fail for no period given, --days with --end, an unknown product, and an end already in
  // the past, which the store refuses.
  EXPECT_FALSE(Cmd({"set-paid", "a@example.com"}));
  EXPECT_FALSE(Cmd({"set-paid", "a@example.com", "--days", "3", "--end", "now"}));
  EXPECT_FALSE(Cmd({"set-paid", "a@example.com", "--product", "nope"}));
  EXPECT_FALSE(Cmd({"set-paid", "a@example.com", "--end", "2000-01-01T00:00:00Z"}));

  ASSERT_TRUE(Cmd({"set-update", "windows", "--version", "48", "--info", "新版本", "--url",
                   "http://127.0.0.1/dl"}));
  auto versions = store_->ClientVersions();
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->at("windows").VersionCode, 48);
  EXPECT_FALSE(Cmd({"set-update", "beos", "--version", "1"}));
  EXPECT_FALSE(Cmd({"set-update", "windows"}));

  ASSERT_TRUE(Cmd({"create-user", "b@example.com"}, "pw"));
  ASSERT_TRUE(Cmd({"list"}));
  // list writes one JSON object per line, and each line is parsed separately.
  std::istringstream lines(out_.str());
  std::string line;
  std::vector<nlohmann::json> rows;
  while (std::getline(lines, line)) rows.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["Username"], "a@example.com");
  EXPECT_EQ(rows[0]["ProductType"], "ByteLimitless");
  EXPECT_EQ(rows[0]["HasDataTransfer"], true);
  // b was created without test transfer or a paid period.
  EXPECT_EQ(rows[1]["HasDataTransfer"], false);
  EXPECT_EQ(out_.str().find("argon2"), std::string::npos);  // no hash in the listing
}

}  // namespace
}  // namespace devAdmin
