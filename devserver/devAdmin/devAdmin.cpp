/*
 * Parses and runs the admin command lines. Run looks up args[0] in a fixed table and passes the
 * whole argument list to one handler. Each handler splits the rest into positional values and
 * allowed "--name value" options, and converts them with ParseBytes, ParseTime or parseInt. Any
 * bad argument fails with a message before the store is touched. Only then does a handler read and
 * hash a password, call one Store method and write one line to Env::Out (list writes one JSON line
 * per account).
 */
#include "devserver/devAdmin/devAdmin.h"

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "zul/zulTime/zulTime.h"

namespace devAdmin {

namespace {

using zulErr::Fail;
using zulErr::Status;

// Upper bound on an input password; empty ones are refused too, so accepted lengths are 1 to 1024
// bytes.
constexpr size_t kMaxPasswordBytes = 1024;

// The whole text must be a base-10 number that fits int64_t: from_chars takes a leading '-' but
// not '+', spaces or trailing text, so "12x" and "" give nullopt and "-3" gives -3.
std::optional<int64_t> parseInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The arguments of one command: positional values and "--name value" options.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
};

// Index 0 is the command name: it is skipped, but it names the command in the count error. An
// option takes the next argument as its value even when that starts with "--". Unknown, valueless
// and repeated options fail, and the positional count must match exactly.
zulErr::Result<Args> split(const std::vector<std::string>& args, size_t positionalCount,
                           std::initializer_list<std::string_view> allowed) {
  Args out;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("--")) {
      std::string name = a.substr(2);
      if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
        return Fail("unknown option " + a);
      }
      if (i + 1 >= args.size()) return Fail("option " + a + " needs a value");
      if (!out.options.emplace(name, args[++i]).second) return Fail("option " + a + " given twice");
    } else {
      out.positional.push_back(a);
    }
  }
  if (out.positional.size() != positionalCount) {
    return Fail(args[0] + ": expected " + std::to_string(positionalCount) + " argument(s)");
  }
  return out;
}

// An absent option gives an empty optional, so callers can tell "not given" from 0. A present
// value that does not parse, or is negative, fails with a message naming the option.
template <class F>
zulErr::Result<std::optional<int64_t>> option(const Args& a, const std::string& name, F parse,
                                              std::string_view what) {
  auto it = a.options.find(name);
  if (it == a.options.end()) return std::optional<int64_t>();
  auto v = parse(it->second);
  if (!v || *v < 0) return Fail("--" + name + ": not " + std::string(what) + ": " + it->second);
  return v;
}

auto bytesOption(const Args& a, const std::string& name) {
  return option(a, name, ParseBytes, "a byte count");
}
auto intOption(const Args& a, const std::string& name) {
  return option(a, name, parseInt, "a number");
}

// Empty and over-long passwords are refused before any hashing; a read error from Env is passed on
// unchanged.
zulErr::Result<std::string> readPassword(Env& env) {
  auto pw = env.ReadPassword();
  if (!pw) return pw;
  if (pw->empty()) return Fail("empty password");
  if (pw->size() > kMaxPasswordBytes) return Fail("password longer than 1024 bytes");
  return pw;
}

// Options are checked before the password is read, so a bad option fails without consuming input.
// Without options the account starts with 0 test transfer and a connection limit of 2.
Status createUser(const std::vector<std::string>& args, Env& env) {
  auto a = split(args, 1, {"test-transfer", "connection-limit"});
  if (!a) return std::unexpected(a.error());
  auto test = bytesOption(*a, "test-transfer");
  if (!test) return std::unexpected(test.error());
  auto limit = intOption(*a, "connection-limit");
  if (!limit) return std::unexpected(limit.error());
  const std::string& name = a->positional[0];
  // The explicit length 5 keeps the NUL among the searched characters; a plain literal would end
  // at it.
  if (name.size() > 254 || name.find_first_of(std::string("\0\r\n\t ", 5)) != std::string::npos) {
    return Fail("bad user name: " + name);
  }
  auto pw = readPassword(env);
  if (!pw) return std::unexpected(pw.error());
  auto hash = env.Hasher.Hash(*pw);
  if (!hash) return std::unexpected(hash.error());
  auto account =
      env.Store.CreateAccount(name, *hash, env.Now(), test->value_or(0), limit->value_or(2));
  if (!account) return std::unexpected(account.error());
  env.Out << "created " << account->Username << " id " << account->Id << "\n";
  return {};
}

// No options are allowed. The password is read and hashed before the store is asked, so an unknown
// user is reported only after input was read.
Status setPassword(const std::vector<std::string>& args, Env& env) {
  auto a = split(args, 1, {});
  if (!a) return std::unexpected(a.error());
  auto pw = readPassword(env);
  if (!pw) return std::unexpected(pw.error());
  auto hash = env.Hasher.Hash(*pw);
  if (!hash) return std::unexpected(hash.error());
  if (auto s = env.Store.SetPasswordHash(a->positional[0], *hash); !s) return s;
  env.Out << "password changed for " << a->positional[0] << "\n";
  return {};
}

Status setTraffic(const std::vector<std::string>& args, Env& env) {
  auto a = split(args, 1, {"test", "month", "month-allowance", "month-used", "used"});
  if (!a) return std::unexpected(a.error());
  devStore::TrafficChange c;
  // Pairs each option name with the TrafficChange field it fills; an option that is not given
  // leaves its field empty.
  std::pair<const char*, std::optional<int64_t>*> fields[] = {
      {"test", &c.TestTransfer},
      {"month", &c.DataTransferMonth},
      {"month-allowance", &c.MonthAllowance},
      {"month-used", &c.MonthUsedTransfer},
      {"used", &c.UsedTransfer}};
  for (auto& [name, field] : fields) {
    auto v = bytesOption(*a, name);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  // split admits only the five names above, so a non-empty option map means at least one field was
  // set.
  if (a->options.empty()) return Fail("set-traffic: nothing to set");
  if (auto s = env.Store.SetTraffic(a->positional[0], c); !s) return s;
  env.Out << "traffic set for " << a->positional[0] << "\n";
  return {};
}

// Builds the PaidChange in layers. The product supplies id, type, allowance and a default
// duration. --start, --days or --end fix the period, and then --month-bytes and --product-type
// override the product's values.
Status setPaid(const std::vector<std::string>& args, Env& env) {
  auto a =
      split(args, 1,
            {"days", "end", "start", "product", "month-bytes", "product-type", "connection-limit"});
  if (!a) return std::unexpected(a.error());
  int64_t now = env.Now();
  devStore::PaidChange c;
  std::optional<devStore::Product> product;
  if (auto it = a->options.find("product"); it != a->options.end()) {
    auto products = env.Store.Products();
    if (!products) return std::unexpected(products.error());
    // Scans the whole product list for an exact id; no match fails before anything is written.
    for (const auto& p : *products) {
      if (p.Id == it->second) product = p;
    }
    if (!product) return Fail("unknown product: " + it->second);
    c.ProductId = product->Id;
    c.ProductType = product->Type;
    c.MonthAllowance = product->DataTransfer;
  }
  c.Start = now;
  if (auto it = a->options.find("start"); it != a->options.end()) {
    auto t = ParseTime(it->second, now);
    if (!t) return Fail("--start: not a time: " + it->second);
    c.Start = *t;
  }
  auto days = intOption(*a, "days");
  if (!days) return std::unexpected(days.error());
  // The product's duration is used only when --days is absent.
  if (!*days && product) *days = product->Duration;
  auto end = a->options.find("end");
  // --end together with a day count fails, whether the count came from --days or from the product.
  if (end != a->options.end() && *days) return Fail("set-paid: give --days or --end, not both");
  if (end != a->options.end()) {
    auto t = ParseTime(end->second, now);
    if (!t) return Fail("--end: not a time: " + end->second);
    c.End = *t;
  } else if (*days) {
    // For example, --days 30 adds 30 * 86400 = 2,592,000 seconds to Start. An explicit --days 0
    // still holds a value, so End equals Start.
    c.End = c.Start + **days * 24 * 3600;
  } else {
    return Fail("set-paid: --days or --end is needed");
  }
  auto month = bytesOption(*a, "month-bytes");
  if (!month) return std::unexpected(month.error());
  if (*month) c.MonthAllowance = **month;
  if (auto it = a->options.find("product-type"); it != a->options.end()) c.ProductType = it->second;
  auto limit = intOption(*a, "connection-limit");
  if (!limit) return std::unexpected(limit.error());
  c.ConnectionLimit = *limit;
  if (auto s = env.Store.SetPaid(a->positional[0], c, now); !s) return s;
  env.Out << "paid period of " << a->positional[0] << ": " << devStore::TimeText(c.Start) << " to "
          << devStore::TimeText(c.End) << "\n";
  return {};
}

Status setUpdate(const std::vector<std::string>& args, Env& env) {
  auto a = split(args, 1, {"version", "url", "info"});
  if (!a) return std::unexpected(a.error());
  const std::string& platform = a->positional[0];
  if (platform != "windows" && platform != "mac" && platform != "android" && platform != "ios") {
    return Fail("unknown platform " + platform + " (windows, mac, android, ios)");
  }
  auto version = intOption(*a, "version");
  if (!version) return std::unexpected(version.error());
  if (!*version) return Fail("set-update: --version is needed");
  devStore::ClientVersion v{**version, "", ""};
  if (auto it = a->options.find("url"); it != a->options.end()) v.DownloadUrl = it->second;
  if (auto it = a->options.find("info"); it != a->options.end()) v.UpdateInfo = it->second;
  if (auto s = env.Store.SetClientVersion(platform, v); !s) return s;
  env.Out << "client version of " << platform << ": " << v.VersionCode << "\n";
  return {};
}

Status list(const std::vector<std::string>& args, Env& env) {
  auto a = split(args, 0, {});
  if (!a) return std::unexpected(a.error());
  auto accounts = env.Store.ListAccounts();
  if (!accounts) return std::unexpected(accounts.error());
  int64_t now = env.Now();
  for (const auto& acc : *accounts) {
    // ordered_json keeps this key order in the output; the password hash is not among the keys.
    nlohmann::ordered_json j = {
        {"Id", acc.Id},
        {"Username", acc.Username},
        {"TestTransfer", acc.TestTransfer},
        {"DataTransferMonth", acc.DataTransferMonth},
        {"MonthAllowance", acc.MonthAllowance},
        {"MonthUsedTransfer", acc.MonthUsedTransfer},
        {"UsedTransfer", acc.UsedTransfer},
        {"PayStart", devStore::TimeText(acc.PayStart)},
        {"PayEnd", devStore::TimeText(acc.PayEnd)},
        {"MonthUpdate", devStore::TimeText(acc.MonthUpdate)},
        {"ProductId", acc.ProductId},
        {"ProductType", acc.ProductType},
        {"ConnectionLimit", acc.ConnectionLimit},
        {"HasDataTransfer", acc.HasDataTransfer(now)},
        {"Created", devStore::TimeText(acc.CreatedAt)},
    };
    // dump(-1) puts each account on a single line, and error_handler_t::replace substitutes
    // invalid UTF-8 instead of throwing.
    env.Out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }
  return {};
}

}  // namespace

// A trailing K, M, G or T is stripped and becomes a multiplier from 2^10 to 2^40: "2K" gives 2 *
// 1024 = 2048. A bare "G" leaves empty text, which parseInt refuses.
std::optional<int64_t> ParseBytes(std::string_view text) {
  int64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
        unit = 1LL << 10;
        break;
      case 'M':
        unit = 1LL << 20;
        break;
      case 'G':
        unit = 1LL << 30;
        break;
      case 'T':
        unit = 1LL << 40;
        break;
      default:
        break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  auto v = parseInt(text);
  // Overflow is checked before multiplying: "9999999999T" exceeds INT64_MAX / 2^40 and gives
  // nullopt.
  if (!v || *v < 0 || *v > INT64_MAX / unit) return std::nullopt;
  return *v * unit;
}

std::optional<int64_t> ParseTime(std::string_view text, int64_t now) {
  // "now" takes the caller's clock, so a fixed Env::Now fixes this value too.
  if (text == "now") return now;
  auto t = zulTime::ParseRfc3339(text);
  if (!t) return std::nullopt;
  return t->UnixSec;  // whole seconds: a fraction is dropped
}

Status Run(const std::vector<std::string>& args, Env& env) {
  using Command = Status (*)(const std::vector<std::string>&, Env&);
  static const std::map<std::string_view, Command> commands = {
      {"create-user", createUser}, {"set-password", setPassword}, {"set-traffic", setTraffic},
      {"set-paid", setPaid},       {"set-update", setUpdate},     {"list", list}};
  if (args.empty()) return Fail("missing command");
  auto it = commands.find(args[0]);
  if (it == commands.end()) return Fail("unknown command " + args[0]);
  return it->second(args, env);
}

}  // namespace devAdmin
