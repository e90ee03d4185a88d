#include "devserver/devStore/devStore.h"

#include "zul/zulTime/zulTime.h"

#include <sqlite3.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "zul/zulRand/zulRand.h"

namespace devStore {

// 0 returns "-" before any formatting, and a formatting failure also falls back to "-", so callers
// always get printable text.
std::string TimeText(int64_t unixSeconds) {
  if (unixSeconds == 0) return "-";
  return zulTime::FormatRfc3339({unixSeconds, 0, 0}, zulTime::Fraction::kNone).value_or("-");
}

namespace {

using zulErr::Fail;
using zulErr::Result;
using zulErr::Status;

// sqlite3_errmsg reports the latest failure on the connection, so this must run right after the
// failing call and before anything else uses db.
zulErr::Error dbError(sqlite3* db, std::string_view what) {
  return zulErr::Error("[devStore] " + std::string(what) + ": " + sqlite3_errmsg(db));
}

// One prepared statement; values are bound by position (1-based).
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  // The moved-from Stmt keeps a null handle, so only one destructor finalizes the statement;
  // finalizing a null handle does nothing.
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(std::exchange(o.s_, nullptr)) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(s_); }

  // The explicit length lets a string_view that is not NUL-terminated be prepared; with a null
  // tail pointer, text after the first statement is ignored.
  static Result<Stmt> Prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) !=
        SQLITE_OK) {
      return std::unexpected(dbError(db, "prepare"));
    }
    return Stmt(db, s);
  }

  Stmt& Bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may point into a temporary that
    // dies before Step. Parameters never bound stay NULL, which the COALESCE updates rely on.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // Without this overload an int argument would be ambiguous between the int64_t and double
  // versions.
  Stmt& Bind(int i, int v) { return Bind(i, static_cast<int64_t>(v)); }
  Stmt& Bind(int i, double v) {
    sqlite3_bind_double(s_, i, v);
    return *this;
  }

  // True when a row is ready, false when the statement is done.
  Result<bool> Step() {
    // A lock still held after the busy timeout ends here as an error like any other failure.
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(dbError(db_, "step"));
  }
  Status Run() {
    auto r = Step();
    if (!r) return std::unexpected(r.error());
    return {};
  }

  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  double Real(int col) const { return sqlite3_column_double(s_, col); }
  // The text pointer is fetched before its byte count, and the count replaces strlen so embedded
  // NUL bytes survive; SQL NULL yields an empty string.
  std::string Text(int col) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_;
};

Status exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(dbError(db, "exec"));
  }
  return {};
}

// A write transaction that rolls back unless committed. IMMEDIATE takes the
// write lock at once, so a read-modify-write never loses to another process.
class Tx {
 public:
  explicit Tx(sqlite3* db) : db_(db) {}
  // A Tx left open by an early return rolls back here; the rollback's own error is dropped.
  ~Tx() {
    if (open_) (void)exec(db_, "ROLLBACK");
  }
  Status Begin() {
    // open_ turns true only on success, so a failed BEGIN never triggers a ROLLBACK.
    auto s = exec(db_, "BEGIN IMMEDIATE");
    open_ = s.has_value();
    return s;
  }
  Status Commit() {
    auto s = exec(db_, "COMMIT");
    // When COMMIT fails, the transaction stays marked open and the destructor rolls it back.
    if (s) open_ = false;
    return s;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

// COLLATE NOCASE makes both the UNIQUE check and every username comparison ignore ASCII case. IF
// NOT EXISTS makes running the script on every Open harmless. Column defaults such as sk_version 1
// and connection_limit 2 equal the Account defaults.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users(
  id TEXT PRIMARY KEY,
  username TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  sk_version INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL,
  test_transfer INTEGER NOT NULL DEFAULT 0,
  data_transfer_month INTEGER NOT NULL DEFAULT 0,
  month_allowance INTEGER NOT NULL DEFAULT 0,
  month_used_transfer INTEGER NOT NULL DEFAULT 0,
  used_transfer INTEGER NOT NULL DEFAULT 0,
  pay_start INTEGER NOT NULL DEFAULT 0,
  pay_end INTEGER NOT NULL DEFAULT 0,
  pay_update INTEGER NOT NULL DEFAULT 0,
  month_update INTEGER NOT NULL DEFAULT 0,
  product_id TEXT NOT NULL DEFAULT '',
  product_type TEXT NOT NULL DEFAULT '',
  connection_limit INTEGER NOT NULL DEFAULT 2,
  device_id TEXT NOT NULL DEFAULT '',
  has_read_notice INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS products(
  id TEXT PRIMARY KEY,
  position INTEGER NOT NULL,
  group_type TEXT NOT NULL, name TEXT NOT NULL, description TEXT NOT NULL,
  type TEXT NOT NULL, rmb REAL NOT NULL, duration INTEGER NOT NULL,
  duration_str TEXT NOT NULL, data_transfer INTEGER NOT NULL, gift_transfer INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS client_versions(
  platform TEXT PRIMARY KEY,
  version_code INTEGER NOT NULL, download_url TEXT NOT NULL, update_info TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS hits(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  received_at_ms INTEGER NOT NULL, method TEXT NOT NULL, query TEXT NOT NULL,
  remote TEXT NOT NULL);
)sql";

// 1024^3 = 1,073,741,824 bytes, so 100 * kGiB is 107,374,182,400.
constexpr int64_t kGiB = 1024LL * 1024 * 1024;

// The offer of a fresh database; the admin command can replace it.
const Product kDefaultProducts[] = {
    {"month-100g", "Month", "月付套餐", "每月100GB流量", "ByteLimit", 30.0, 30, "1个月", 100 * kGiB,
     0},
    {"season-100g", "Season", "季付套餐", "每月100GB流量，赠送20GB", "ByteLimit", 80.0, 90, "3个月",
     100 * kGiB, 20 * kGiB},
    {"year-limitless", "Year", "年付无限流量", "不限流量", std::string(kByteLimitless), 288.0, 365,
     "12个月", 0, 0},
};

// The position of each name here is the column index readAccount reads, so a new column must be
// added to both at the same place.
constexpr const char* kAccountColumns =
    "id, username, password_hash, sk_version, created_at, test_transfer, data_transfer_month, "
    "month_allowance, month_used_transfer, used_transfer, pay_start, pay_end, pay_update, "
    "month_update, product_id, product_type, connection_limit, device_id, has_read_notice";

// Index n reads the n-th name of kAccountColumns, so any query feeding this must select exactly
// that list.
Account readAccount(const Stmt& s) {
  Account a;
  a.Id = s.Text(0);
  a.Username = s.Text(1);
  a.PasswordHash = s.Text(2);
  a.SkVersion = s.Int(3);
  a.CreatedAt = s.Int(4);
  a.TestTransfer = s.Int(5);
  a.DataTransferMonth = s.Int(6);
  a.MonthAllowance = s.Int(7);
  a.MonthUsedTransfer = s.Int(8);
  a.UsedTransfer = s.Int(9);
  a.PayStart = s.Int(10);
  a.PayEnd = s.Int(11);
  a.PayUpdate = s.Int(12);
  a.MonthUpdate = s.Int(13);
  a.ProductId = s.Text(14);
  a.ProductType = s.Text(15);
  a.ConnectionLimit = s.Int(16);
  a.DeviceId = s.Text(17);
  a.HasReadSystemNotice = s.Int(18) != 0;
  return a;
}

// Renews the month allowance when the current month of a running paid period
// has ended. Returns whether anything changed.
bool renewMonth(Account& a, int64_t now) {
  // A MonthUpdate equal to now counts as ended, and nothing happens once now reaches PayEnd.
  if (!a.PaidRunning(now) || a.MonthUpdate > now) return false;
  // A first renewal with MonthUpdate still 0 counts from PayStart; a base in the future is pulled
  // back to now.
  int64_t base = a.MonthUpdate > 0 ? a.MonthUpdate : a.PayStart;
  if (base > now) base = now;
  // Skipped months collapse into one jump. With PayStart T, MonthUpdate T+30d and now T+65d:
  // months = 35d/30d + 1 = 2, so MonthUpdate becomes T+90d; at now T+91d it would be T+120d, cut
  // to PayEnd T+95d.
  int64_t months = (now - base) / kMonthSeconds + 1;
  a.MonthUpdate = std::min(base + months * kMonthSeconds, a.PayEnd);
  // The balance is reset, not topped up, so bytes left over from earlier months are lost.
  a.DataTransferMonth = a.MonthAllowance;
  a.MonthUsedTransfer = 0;
  return true;
}

// Writes only the fields renewMonth and CountTraffic change. Callers run it inside their Tx, so
// the row cannot change between their read and this write.
Status writeCounters(sqlite3* db, const Account& a) {
  auto s = Stmt::Prepare(db,
                         "UPDATE users SET test_transfer=?1, data_transfer_month=?2, "
                         "month_used_transfer=?3, used_transfer=?4, month_update=?5 WHERE id=?6");
  if (!s) return std::unexpected(s.error());
  return s->Bind(1, a.TestTransfer)
      .Bind(2, a.DataTransferMonth)
      .Bind(3, a.MonthUsedTransfer)
      .Bind(4, a.UsedTransfer)
      .Bind(5, a.MonthUpdate)
      .Bind(6, a.Id)
      .Run();
}

// Runs an UPDATE of one user by name and fails when no row matched.
Status updateOneUser(sqlite3* db, Stmt& s, const std::string& username) {
  // sqlite3_changes counts the rows the last UPDATE on this connection touched, including rows
  // rewritten with equal values, so 0 means no row matched. The caller's mu_ keeps other
  // statements from running in between.
  if (auto r = s.Run(); !r) return r;
  if (sqlite3_changes(db) == 0) return Fail("user not found: " + username);
  return {};
}

}  // namespace

bool Account::HasDataTransfer(int64_t now) const {
  // During a paid period the trial bytes are ignored: ByteLimitless always passes, and other types
  // need bytes left this month.
  if (PaidRunning(now)) return ProductType == kByteLimitless || DataTransferMonth > 0;
  return TestTransfer > 0;
}

Result<std::unique_ptr<Store>> Store::Open(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(file.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // SQLite can return a handle even when opening fails, and that handle must still be closed.
  // Wrapping it first lets ~Store close it on the error path too; a null handle means SQLite could
  // not allocate one.
  std::unique_ptr<Store> store(new Store(raw));  // closes `raw` on every path
  if (rc != SQLITE_OK) {
    return Fail("[devStore] open " + file.string() + ": " +
                (raw ? sqlite3_errmsg(raw) : "out of memory"));
  }
  sqlite3* db = store->db_;
  // Waits up to 5000 ms for a lock held by the admin process instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema}) {
    if (auto s = exec(db, sql); !s) return std::unexpected(s.error());
  }
  // A fresh database gets the default offer once.
  Tx tx(db);
  // Seeding runs under BEGIN IMMEDIATE so two processes opening a new file together cannot both
  // insert: the second waits for the lock and then reads user_version 1.
  if (auto s = tx.Begin(); !s) return std::unexpected(s.error());
  auto version = Stmt::Prepare(db, "PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  if (auto r = version->Step(); !r) return std::unexpected(r.error());
  // A new database has user_version 0. Setting it to 1 in the same transaction means the defaults
  // go in once, and later product edits are kept on reopen.
  if (version->Int(0) == 0) {
    for (const auto& p : kDefaultProducts) {
      // PutProduct gives the defaults positions 0, 1 and 2 in array order; it takes mu_, which
      // Open does not hold.
      if (auto s = store->PutProduct(p); !s) return std::unexpected(s.error());
    }
    if (auto s = exec(db, "PRAGMA user_version=1"); !s) return std::unexpected(s.error());
  }
  if (auto s = tx.Commit(); !s) return std::unexpected(s.error());
  return store;
}

Store::~Store() {
  sqlite3_close_v2(db_);
}

Result<Account> Store::CreateAccount(const std::string& username, const std::string& passwordHash,
                                     int64_t now, int64_t testTransfer, int64_t connectionLimit) {
  if (username.empty()) return Fail("empty user name");
  std::lock_guard lock(mu_);
  Account a;
  // The id is random hex; the tests expect 24 characters.
  a.Id = zulRand::MustCryptoRandHex(12);
  a.Username = username;
  a.PasswordHash = passwordHash;
  a.CreatedAt = now;
  a.TestTransfer = testTransfer;
  a.ConnectionLimit = connectionLimit;
  // Columns left out take their schema defaults, which equal the Account defaults, so the returned
  // value matches the stored row.
  auto s =
      Stmt::Prepare(db_,
                    "INSERT INTO users(id, username, password_hash, created_at, test_transfer, "
                    "connection_limit) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  if (!s) return std::unexpected(s.error());
  s->Bind(1, a.Id).Bind(2, a.Username).Bind(3, a.PasswordHash).Bind(4, now).Bind(5, testTransfer);
  s->Bind(6, a.ConnectionLimit);
  if (auto r = s->Run(); !r) {
    // The extended code is read while mu_ is still held, so it belongs to this INSERT. A name
    // already taken in any letter case maps to "user exists".
    if (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE) {
      return Fail("user exists: " + username);
    }
    return std::unexpected(r.error());
  }
  return a;
}

Result<std::optional<Account>> Store::findAndRenew(const char* column, const std::string& value,
                                                   int64_t now) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.Begin(); !s) return std::unexpected(s.error());
  // column is pasted into the SQL text, so only fixed column names may be passed; the looked-up
  // value is always bound.
  auto s = Stmt::Prepare(
      db_, std::string("SELECT ") + kAccountColumns + " FROM users WHERE " + column + " = ?1");
  if (!s) return std::unexpected(s.error());
  s->Bind(1, value);
  auto row = s->Step();
  if (!row) return std::unexpected(row.error());
  // s was declared after tx, so on these early returns it is finalized first and the Tx destructor
  // then rolls back.
  if (!*row) return std::optional<Account>();
  Account a = readAccount(*s);
  if (renewMonth(a, now)) {
    if (auto w = writeCounters(db_, a); !w) return std::unexpected(w.error());
  }
  if (auto c = tx.Commit(); !c) return std::unexpected(c.error());
  return std::optional<Account>(std::move(a));
}

Result<std::optional<Account>> Store::FindByUsername(const std::string& username, int64_t now) {
  return findAndRenew("username", username, now);
}

Result<std::optional<Account>> Store::FindById(const std::string& id, int64_t now) {
  return findAndRenew("id", id, now);
}

Status Store::SetPasswordHash(const std::string& username, const std::string& passwordHash) {
  std::lock_guard lock(mu_);
  // sk_version is raised inside the SQL rather than from a value read earlier, so two quick
  // changes both count.
  auto s = Stmt::Prepare(
      db_, "UPDATE users SET password_hash=?1, sk_version=sk_version+1 WHERE username=?2");
  if (!s) return std::unexpected(s.error());
  s->Bind(1, passwordHash).Bind(2, username);
  return updateOneUser(db_, *s, username);
}

Status Store::SetTraffic(const std::string& username, const TrafficChange& c) {
  std::lock_guard lock(mu_);
  // COALESCE keeps a column whose new value is NULL (not given).
  auto s = Stmt::Prepare(db_,
                         "UPDATE users SET test_transfer=COALESCE(?1, test_transfer), "
                         "data_transfer_month=COALESCE(?2, data_transfer_month), "
                         "month_allowance=COALESCE(?3, month_allowance), "
                         "month_used_transfer=COALESCE(?4, month_used_transfer), "
                         "used_transfer=COALESCE(?5, used_transfer) WHERE username=?6");
  if (!s) return std::unexpected(s.error());
  // Entry i goes to parameter i+1 in the order of the SET list. Absent fields stay unbound, hence
  // NULL, and COALESCE keeps the column; an explicit 0 is bound and stored.
  const std::optional<int64_t>* values[] = {&c.TestTransfer, &c.DataTransferMonth,
                                            &c.MonthAllowance, &c.MonthUsedTransfer,
                                            &c.UsedTransfer};
  for (int i = 0; i < 5; ++i) {
    if (*values[i]) s->Bind(i + 1, **values[i]);
  }
  s->Bind(6, username);
  return updateOneUser(db_, *s, username);
}

Status Store::SetPaid(const std::string& username, const PaidChange& c, int64_t now) {
  if (c.End < c.Start) return Fail("paid period ends before it starts");
  std::lock_guard lock(mu_);
  // One statement starts the period: the whole allowance becomes this month's balance at once and
  // the month counter resets. The trial and total counters are left alone.
  auto s = Stmt::Prepare(db_,
                         "UPDATE users SET pay_start=?1, pay_end=?2, pay_update=?3, "
                         "month_allowance=?4, data_transfer_month=?4, month_used_transfer=0, "
                         "month_update=?5, product_id=COALESCE(?6, product_id), "
                         "product_type=COALESCE(?7, product_type), "
                         "connection_limit=COALESCE(?8, connection_limit) WHERE username=?9");
  if (!s) return std::unexpected(s.error());
  s->Bind(1, c.Start).Bind(2, c.End).Bind(3, now).Bind(4, c.MonthAllowance);
  // The first month end is one kMonthSeconds after Start, cut at End. Start T and End T+95d give
  // T+30d; End T+10d gives T+10d.
  s->Bind(5, std::min(c.Start + kMonthSeconds, c.End));
  if (c.ProductId) s->Bind(6, *c.ProductId);
  if (c.ProductType) s->Bind(7, *c.ProductType);
  if (c.ConnectionLimit) s->Bind(8, *c.ConnectionLimit);
  s->Bind(9, username);
  return updateOneUser(db_, *s, username);
}

Status Store::SetDeviceId(const std::string& id, const std::string& deviceId) {
  std::lock_guard lock(mu_);
  auto s = Stmt::Prepare(db_, "UPDATE users SET device_id=?1 WHERE id=?2");
  if (!s) return std::unexpected(s.error());
  // Unlike the username setters, an unknown id is not reported: the UPDATE simply matches no row.
  return s->Bind(1, deviceId).Bind(2, id).Run();
}

Status Store::MarkSystemNoticeRead(const std::string& id) {
  std::lock_guard lock(mu_);
  auto s = Stmt::Prepare(db_, "UPDATE users SET has_read_notice=1 WHERE id=?1");
  if (!s) return std::unexpected(s.error());
  return s->Bind(1, id).Run();
}

Result<std::optional<Account>> Store::CountTraffic(const std::string& id, int64_t bytes,
                                                   int64_t now) {
  // Rejecting negative input means the used counters only grow.
  if (bytes < 0) return Fail("negative traffic");
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.Begin(); !s) return std::unexpected(s.error());
  auto s = Stmt::Prepare(db_, std::string("SELECT ") + kAccountColumns + " FROM users WHERE id=?1");
  if (!s) return std::unexpected(s.error());
  s->Bind(1, id);
  auto row = s->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Account>();
  Account a = readAccount(*s);
  // Renewal comes first so bytes counted after a month boundary are charged to the new month. Its
  // return value is not needed because the counters are written either way.
  renewMonth(a, now);
  a.UsedTransfer += bytes;
  // With an allowance of 1000, a 400-byte charge leaves 600; a trial of 100 hit by 500 bytes ends
  // at 0, not -400.
  if (a.PaidRunning(now)) {
    a.MonthUsedTransfer += bytes;
    if (a.ProductType != kByteLimitless)
      a.DataTransferMonth = std::max<int64_t>(0, a.DataTransferMonth - bytes);
  } else {
    a.TestTransfer = std::max<int64_t>(0, a.TestTransfer - bytes);
  }
  // The write shares the IMMEDIATE transaction with the read, so parallel calls add up: four
  // threads counting 10 bytes 50 times give 2000.
  if (auto w = writeCounters(db_, a); !w) return std::unexpected(w.error());
  if (auto c = tx.Commit(); !c) return std::unexpected(c.error());
  return std::optional<Account>(std::move(a));
}

Result<std::vector<Account>> Store::ListAccounts() {
  std::lock_guard lock(mu_);
  // Rows come back as stored, without renewMonth, so month counters may be stale for accounts
  // whose month has ended. Ties in created_at are ordered by username.
  auto s = Stmt::Prepare(
      db_, std::string("SELECT ") + kAccountColumns + " FROM users ORDER BY created_at, username");
  if (!s) return std::unexpected(s.error());
  std::vector<Account> out;
  for (;;) {
    auto row = s->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back(readAccount(*s));
  }
  return out;
}

Result<std::vector<Product>> Store::Products() {
  std::lock_guard lock(mu_);
  // position keeps insertion order, and id only breaks ties. The columns follow Product's field
  // order for the aggregate below.
  auto s = Stmt::Prepare(db_,
                         "SELECT id, group_type, name, description, type, rmb, duration, "
                         "duration_str, data_transfer, gift_transfer FROM products "
                         "ORDER BY position, id");
  if (!s) return std::unexpected(s.error());
  std::vector<Product> out;
  for (;;) {
    auto row = s->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back(Product{s->Text(0), s->Text(1), s->Text(2), s->Text(3), s->Text(4), s->Real(5),
                          s->Int(6), s->Text(7), s->Int(8), s->Int(9)});
  }
  return out;
}

Status Store::PutProduct(const Product& p) {
  std::lock_guard lock(mu_);
  // This is an upsert. A new id gets position = row count, so it goes last: a fourth product after
  // the defaults gets 3. An existing id finds its own position through the subquery, and DO UPDATE
  // leaves position out, so edits never reorder.
  auto s = Stmt::Prepare(
      db_,
      "INSERT INTO products(id, position, group_type, name, description, type, rmb, duration, "
      "duration_str, data_transfer, gift_transfer) VALUES(?1, "
      "COALESCE((SELECT position FROM products WHERE id=?1), "
      "(SELECT COUNT(*) FROM products)), ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
      "ON CONFLICT(id) DO UPDATE SET group_type=excluded.group_type, name=excluded.name, "
      "description=excluded.description, type=excluded.type, rmb=excluded.rmb, "
      "duration=excluded.duration, duration_str=excluded.duration_str, "
      "data_transfer=excluded.data_transfer, gift_transfer=excluded.gift_transfer");
  if (!s) return std::unexpected(s.error());
  s->Bind(1, p.Id).Bind(2, p.ProductGroupType).Bind(3, p.Name).Bind(4, p.Description);
  s->Bind(5, p.Type).Bind(6, p.Rmb).Bind(7, p.Duration).Bind(8, p.DurationStr);
  s->Bind(9, p.DataTransfer).Bind(10, p.GiftTransfer);
  return s->Run();
}

Result<std::map<std::string, ClientVersion>> Store::ClientVersions() {
  std::lock_guard lock(mu_);
  // The map orders platforms alphabetically, not by insertion.
  auto s = Stmt::Prepare(db_,
                         "SELECT platform, version_code, download_url, update_info FROM "
                         "client_versions");
  if (!s) return std::unexpected(s.error());
  std::map<std::string, ClientVersion> out;
  for (;;) {
    auto row = s->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out[s->Text(0)] = ClientVersion{s->Int(1), s->Text(2), s->Text(3)};
  }
  return out;
}

Status Store::SetClientVersion(const std::string& platform, const ClientVersion& v) {
  std::lock_guard lock(mu_);
  auto s = Stmt::Prepare(db_,
                         "INSERT INTO client_versions(platform, version_code, download_url, "
                         "update_info) VALUES(?1, ?2, ?3, ?4) ON CONFLICT(platform) DO UPDATE SET "
                         "version_code=excluded.version_code, download_url=excluded.download_url, "
                         "update_info=excluded.update_info");
  if (!s) return std::unexpected(s.error());
  return s->Bind(1, platform)
      .Bind(2, v.VersionCode)
      .Bind(3, v.DownloadUrl)
      .Bind(4, v.UpdateInfo)
      .Run();
}

Result<int64_t> Store::AddHit(const Hit& hit) {
  std::lock_guard lock(mu_);
  // AUTOINCREMENT ids are never reused, so the returned id can serve as a paging cursor for
  // HitsAfter.
  auto s = Stmt::Prepare(
      db_, "INSERT INTO hits(received_at_ms, method, query, remote) VALUES(?1, ?2, ?3, ?4)");
  if (!s) return std::unexpected(s.error());
  s->Bind(1, hit.ReceivedAtMs).Bind(2, hit.Method).Bind(3, hit.Query).Bind(4, hit.Remote);
  if (auto r = s->Run(); !r) return std::unexpected(r.error());
  // The id column aliases the rowid, and mu_ keeps another insert on this connection from landing
  // in between.
  return sqlite3_last_insert_rowid(db_);
}

Result<std::vector<Hit>> Store::HitsAfter(int64_t afterId, int64_t limit) {
  std::lock_guard lock(mu_);
  // This is keyset paging: pass the largest Id of the previous page. With hits 1, 2 and 3,
  // HitsAfter(0, 2) yields 1 and 2, then HitsAfter(2, 100) yields 3.
  auto s = Stmt::Prepare(db_,
                         "SELECT id, received_at_ms, method, query, remote FROM hits WHERE id > ?1 "
                         "ORDER BY id LIMIT ?2");
  if (!s) return std::unexpected(s.error());
  s->Bind(1, afterId).Bind(2, limit);
  std::vector<Hit> out;
  for (;;) {
    auto row = s->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back(Hit{s->Int(0), s->Int(1), s->Text(2), s->Text(3), s->Text(4)});
  }
  return out;
}

}  // namespace devStore
