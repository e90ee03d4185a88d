/*
 * Exercises Store against a real database file in a fresh temporary directory per test. The
 * fixture opens accounts.db in SetUp, and Reopen replaces the Store to show values come from the
 * file. Create and Find wrap the account calls with expectations. Times are offsets from kNow, so
 * month arithmetic is exact.
 */
#include "devserver/devStore/devStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "zul/zulRand/zulRand.h"

namespace devStore {
namespace {

// A fixed Unix time keeps results independent of the clock.
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 24 * 3600;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps parallel test runs from sharing a file.
    dir_ =
        std::filesystem::temp_directory_path() / ("devStore_test_" + zulRand::MustCryptoRandHex(6));
    std::filesystem::create_directories(dir_);
    store_ = Reopen();
  }
  void TearDown() override {
    // The Store goes first so the connection is closed before its files are deleted.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::unique_ptr<Store> Reopen() {
    auto s = Store::Open(dir_ / "accounts.db");
    EXPECT_TRUE(s) << s.error().Message();
    return std::move(*s);
  }
  Account Create(const std::string& name, int64_t test = 0) {
    auto a = store_->CreateAccount(name, "hash-of-" + name, kNow, test);
    EXPECT_TRUE(a) << a.error().Message();
    return *a;
  }
  Account Find(const std::string& name, int64_t now = kNow) {
    auto a = store_->FindByUsername(name, now);
    EXPECT_TRUE(a && *a);
    return **a;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, AccountsPersistAndNamesAreUniqueIgnoringCase) {
  Account a = Create("Alice@Example.com", 5000);
  EXPECT_EQ(a.Id.size(), 24u);
  // A name that differs only in case is rejected, and the message echoes the spelling that was
  // tried.
  auto dup = store_->CreateAccount("alice@example.COM", "h", kNow, 0);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "user exists: alice@example.COM");

  // Reopening shows the row was persisted; a lookup in other case returns the first spelling.
  store_ = Reopen();
  Account found = Find("alice@example.com");
  EXPECT_EQ(found.Id, a.Id);
  EXPECT_EQ(found.Username, "Alice@Example.com");
  EXPECT_EQ(found.PasswordHash, "hash-of-Alice@Example.com");
  EXPECT_EQ(found.TestTransfer, 5000);
  auto byId = store_->FindById(a.Id, kNow);
  ASSERT_TRUE(byId && *byId);
  EXPECT_EQ((*byId)->Username, a.Username);

  auto missing = store_->FindByUsername("bob@example.com", kNow);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(StoreTest, HostileNamesAreDataNotSql) {
  // Quotes and SQL keywords must be stored verbatim. Two rows afterwards show nothing was dropped,
  // and the quoted OR lookup matches no one.
  const std::string evil = "x' OR '1'='1'; DROP TABLE users; --";
  Create("victim@example.com");
  Create(evil);
  EXPECT_EQ(Find(evil).Username, evil);
  auto none = store_->FindByUsername("' OR '1'='1", kNow);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto list = store_->ListAccounts();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(StoreTest, PasswordChangeRaisesSessionVersion) {
  Account a = Create("u@example.com");
  EXPECT_EQ(a.SkVersion, 1);
  // The mixed case checks that the update matches the stored name regardless of case.
  ASSERT_TRUE(store_->SetPasswordHash("U@example.com", "new-hash"));
  Account b = Find("u@example.com");
  EXPECT_EQ(b.SkVersion, 2);
  EXPECT_EQ(b.PasswordHash, "new-hash");
  auto missing = store_->SetPasswordHash("nobody@example.com", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "user not found: nobody@example.com");
}

TEST_F(StoreTest, SetTrafficChangesOnlyGivenCounters) {
  Create("u@example.com", 100);
  // Designated initializers leave every other field nullopt, so only used_transfer changes.
  ASSERT_TRUE(store_->SetTraffic("u@example.com", TrafficChange{.UsedTransfer = 7}));
  Account a = Find("u@example.com");
  EXPECT_EQ(a.TestTransfer, 100);
  EXPECT_EQ(a.UsedTransfer, 7);
  // 0 is a given value, not an absent one, so the trial balance is cleared.
  ASSERT_TRUE(store_->SetTraffic("u@example.com", TrafficChange{.TestTransfer = 0}));
  EXPECT_EQ(Find("u@example.com").TestTransfer, 0);
  EXPECT_FALSE(store_->SetTraffic("nobody", TrafficChange{.TestTransfer = 1}));
}

TEST_F(StoreTest, PaidPeriodGrantsAndRenewsMonthlyAllowance) {
  Create("u@example.com", 100);
  PaidChange paid{.Start = kNow,
                  .End = kNow + 95 * kDay,
                  .MonthAllowance = 1000,
                  .ProductId = "month-100g",
                  .ProductType = "ByteLimit"};
  ASSERT_TRUE(store_->SetPaid("u@example.com", paid, kNow));
  Account a = Find("u@example.com");
  EXPECT_TRUE(a.PaidRunning(kNow));
  EXPECT_EQ(a.DataTransferMonth, 1000);
  // The first month ends at kNow + 30 days, well before PayEnd at kNow + 95 days.
  EXPECT_EQ(a.MonthUpdate, kNow + kMonthSeconds);
  EXPECT_EQ(a.ProductId, "month-100g");

  // One day in, the month has not ended, so there is no renewal: 1000 - 400 = 600.
  auto counted = store_->CountTraffic(a.Id, 400, kNow + kDay);
  ASSERT_TRUE(counted && *counted);
  EXPECT_EQ((*counted)->DataTransferMonth, 600);
  EXPECT_EQ((*counted)->MonthUsedTransfer, 400);
  EXPECT_EQ((*counted)->TestTransfer, 100);  // the trial allowance is untouched while paid

  // Two months later the allowance is whole again and the month end moved on,
  // but never past the end of the paid period.
  Account later = Find("u@example.com", kNow + 65 * kDay);
  EXPECT_EQ(later.DataTransferMonth, 1000);
  EXPECT_EQ(later.MonthUsedTransfer, 0);
  // At kNow+65d the month end jumps two months, from kNow+30d to kNow+90d.
  EXPECT_EQ(later.MonthUpdate, kNow + 3 * kMonthSeconds);
  EXPECT_EQ(later.UsedTransfer, 400);
  Account last = Find("u@example.com", kNow + 91 * kDay);
  // At kNow+91d the next end would be kNow+120d, which is cut to PayEnd.
  EXPECT_EQ(last.MonthUpdate, kNow + 95 * kDay);

  EXPECT_FALSE(store_->SetPaid("u@example.com", PaidChange{.Start = kNow, .End = kNow - 1}, kNow));
}

TEST_F(StoreTest, CountTrafficNeverGoesBelowZero) {
  // Each case starts with 100 trial bytes, and paid cases get 1000 for the month. The trial case
  // leaves 100 - 30 = 70. A 500-byte trial charge or a 5000-byte paid charge clamps at 0, and the
  // paid one leaves no data even with trial bytes left. ByteLimitless keeps its 1000.
  struct Case {
    const char* name;
    bool paid;
    const char* type;
    int64_t bytes;
    int64_t testLeft, monthLeft, hasData;
  } cases[] = {
      {"trial", false, "", 30, 70, 0, true},
      {"trial-exhausted", false, "", 500, 0, 0, false},
      {"paid", true, "ByteLimit", 300, 100, 700, true},
      {"paid-exhausted", true, "ByteLimit", 5000, 100, 0, false},
      {"limitless", true, "ByteLimitless", 5000, 100, 1000, true},
  };
  for (const auto& c : cases) {
    std::string name = std::string(c.name) + "@example.com";
    Account a = Create(name, 100);
    if (c.paid) {
      ASSERT_TRUE(store_->SetPaid(name,
                                  PaidChange{.Start = kNow,
                                             .End = kNow + 60 * kDay,
                                             .MonthAllowance = 1000,
                                             .ProductType = c.type},
                                  kNow));
    }
    // kNow+1 lies inside the first month, so no renewal changes the figures.
    auto r = store_->CountTraffic(a.Id, c.bytes, kNow + 1);
    ASSERT_TRUE(r && *r) << c.name;
    EXPECT_EQ((*r)->TestTransfer, c.testLeft) << c.name;
    EXPECT_EQ((*r)->DataTransferMonth, c.monthLeft) << c.name;
    EXPECT_EQ((*r)->UsedTransfer, c.bytes) << c.name;
    EXPECT_EQ((*r)->HasDataTransfer(kNow + 1), c.hasData) << c.name;
    // Reading back confirms the counters were written, not just returned.
    EXPECT_EQ(Find(name, kNow + 1).UsedTransfer, c.bytes) << c.name;
  }
  auto unknown = store_->CountTraffic("no-such-id", 1, kNow);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(StoreTest, ConcurrentCountingLosesNothing) {
  // A large trial balance never clamps, so the sum can be checked exactly.
  Account a = Create("u@example.com", 1'000'000);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(store_->CountTraffic(a.Id, 10, kNow));
    });
  }
  // Clearing the jthreads joins them, so all 200 calls finish before the read: 4 × 50 × 10 = 2000
  // bytes.
  threads.clear();
  Account after = Find("u@example.com");
  EXPECT_EQ(after.UsedTransfer, 2000);
  EXPECT_EQ(after.TestTransfer, 1'000'000 - 2000);
}

TEST_F(StoreTest, DefaultProductsVersionsAndHits) {
  auto products = store_->Products();
  ASSERT_TRUE(products);
  ASSERT_EQ(products->size(), 3u);
  // Products come back by position, so index 2 is the third default, year-limitless.
  EXPECT_EQ((*products)[2].Type, kByteLimitless);
  Product changed = (*products)[0];
  changed.Rmb = 25.5;
  ASSERT_TRUE(store_->PutProduct(changed));
  // user_version is already 1, so the edited price survives and nothing is added again.
  store_ = Reopen();  // the default offer is not added again
  products = store_->Products();
  ASSERT_TRUE(products);
  ASSERT_EQ(products->size(), 3u);
  EXPECT_EQ((*products)[0].Rmb, 25.5);

  ASSERT_TRUE(store_->SetClientVersion("windows", ClientVersion{48, "http://x/dl", "修复"}));
  // The second call overwrites the same platform row rather than adding one.
  ASSERT_TRUE(store_->SetClientVersion("windows", ClientVersion{49, "http://x/dl2", "新版"}));
  auto versions = store_->ClientVersions();
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->count("windows"), 1u);
  EXPECT_EQ(versions->at("windows").VersionCode, 49);
  EXPECT_EQ(versions->at("windows").UpdateInfo, "新版");

  for (int i = 0; i < 3; ++i) {
    auto id = store_->AddHit(Hit{0, 1000 + i, "POST", "v=1&n=" + std::to_string(i), "127.0.0.1"});
    ASSERT_TRUE(id);
  }
  // A page of two comes first, then the rest from the last id seen, which leaves only the third
  // hit.
  auto hits = store_->HitsAfter(0, 2);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[1].Query, "v=1&n=1");
  hits = store_->HitsAfter((*hits)[1].Id, 100);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Query, "v=1&n=2");
}

}  // namespace
}  // namespace devStore
