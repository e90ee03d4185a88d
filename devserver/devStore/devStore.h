// The devserver's persistent state in one SQLite database: accounts with their
// traffic and paid periods, the product list, the client versions offered for
// update, and the analytics hits received.
//
// Every statement binds its values as parameters. One Store is shared by all
// request threads (one connection behind a mutex); the admin command opens the
// same file from another process, which SQLite's locking and a busy timeout
// keep consistent. Times are Unix seconds; 0 means "never set".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zul/zulErr/zulErr.h"

struct sqlite3;

namespace devStore {

// The product type that lifts the traffic limit.
inline constexpr std::string_view kByteLimitless = "ByteLimitless";

// An account's time field as RFC 3339 in UTC, "-" for 0 (never set).
std::string TimeText(int64_t unixSeconds);

struct Account {
  std::string Id;
  std::string Username;
  std::string PasswordHash;
  int64_t SkVersion = 1;  // raised by every password change: old session keys stop working
  int64_t CreatedAt = 0;
  int64_t TestTransfer = 0;       // trial bytes left
  int64_t DataTransferMonth = 0;  // bytes left in the current month of a paid period
  int64_t MonthAllowance = 0;     // bytes granted at each monthly renewal
  int64_t MonthUsedTransfer = 0;
  int64_t UsedTransfer = 0;
  int64_t PayStart = 0;
  int64_t PayEnd = 0;
  int64_t PayUpdate = 0;
  int64_t MonthUpdate = 0;  // end of the current month of the paid period
  std::string ProductId;
  std::string ProductType;
  int64_t ConnectionLimit = 2;
  std::string DeviceId;
  bool HasReadSystemNotice = false;

  bool PaidRunning(int64_t now) const { return now < PayEnd; }
  // Whether the account may still carry traffic at `now`.
  bool HasDataTransfer(int64_t now) const;
};

struct Product {
  std::string Id;
  std::string ProductGroupType;
  std::string Name;
  std::string Description;
  std::string Type;
  double Rmb = 0;
  int64_t Duration = 0;  // days
  std::string DurationStr;
  int64_t DataTransfer = 0;
  int64_t GiftTransfer = 0;
};

struct ClientVersion {
  int64_t VersionCode = 0;
  std::string DownloadUrl;
  std::string UpdateInfo;
};

struct Hit {
  int64_t Id = 0;
  int64_t ReceivedAtMs = 0;
  std::string Method;
  std::string Query;
  std::string Remote;
};

// Changes of the traffic counters; absent fields stay as they are.
struct TrafficChange {
  std::optional<int64_t> TestTransfer{};
  std::optional<int64_t> DataTransferMonth{};
  std::optional<int64_t> MonthAllowance{};
  std::optional<int64_t> MonthUsedTransfer{};
  std::optional<int64_t> UsedTransfer{};
};

struct PaidChange {
  int64_t Start = 0;
  int64_t End = 0;
  int64_t MonthAllowance = 0;
  std::optional<std::string> ProductId{};
  std::optional<std::string> ProductType{};
  std::optional<int64_t> ConnectionLimit{};
};

// Length of one month of a paid period.
inline constexpr int64_t kMonthSeconds = 30 * 24 * 3600;

class Store {
 public:
  // Opens (creating when missing) the database file and brings its tables up to date.
  static zulErr::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Fails with "user exists: <name>" when the name (case-insensitive) is taken.
  zulErr::Result<Account> CreateAccount(const std::string& username,
                                        const std::string& passwordHash, int64_t now,
                                        int64_t testTransfer, int64_t connectionLimit = 2);

  // Reads an account; the monthly allowance of a running paid period is renewed
  // first when its month has ended. An unknown name or id gives nullopt.
  zulErr::Result<std::optional<Account>> FindByUsername(const std::string& username, int64_t now);
  zulErr::Result<std::optional<Account>> FindById(const std::string& id, int64_t now);

  // Stores a new hash and raises SkVersion. Fails with "user not found: <name>".
  zulErr::Status SetPasswordHash(const std::string& username, const std::string& passwordHash);
  zulErr::Status SetTraffic(const std::string& username, const TrafficChange& change);
  // Starts a paid period: the month allowance is granted at once and renewed
  // every kMonthSeconds until End.
  zulErr::Status SetPaid(const std::string& username, const PaidChange& change, int64_t now);
  zulErr::Status SetDeviceId(const std::string& id, const std::string& deviceId);
  zulErr::Status MarkSystemNoticeRead(const std::string& id);

  // Counts `bytes` of tunnel traffic against the account: from the month's
  // allowance during a paid period (none for ByteLimitless), else from the trial
  // allowance, never below zero; the used counters always grow. Returns the
  // account after the change, or nullopt for an unknown id.
  zulErr::Result<std::optional<Account>> CountTraffic(const std::string& id, int64_t bytes,
                                                      int64_t now);

  zulErr::Result<std::vector<Account>> ListAccounts();

  zulErr::Result<std::vector<Product>> Products();
  zulErr::Status PutProduct(const Product& p);

  // Keyed by platform: "windows", "mac", "android", "ios".
  zulErr::Result<std::map<std::string, ClientVersion>> ClientVersions();
  zulErr::Status SetClientVersion(const std::string& platform, const ClientVersion& v);

  zulErr::Result<int64_t> AddHit(const Hit& hit);
  // Hits with Id > afterId, oldest first, at most `limit`.
  zulErr::Result<std::vector<Hit>> HitsAfter(int64_t afterId, int64_t limit);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  zulErr::Result<std::optional<Account>> findAndRenew(const char* column, const std::string& value,
                                                      int64_t now);

  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace devStore
