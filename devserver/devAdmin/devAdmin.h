// The administration command of the devserver:
//
//   admin create-user EMAIL [--test-transfer BYTES] [--connection-limit N]
//   admin set-password EMAIL
//   admin set-traffic EMAIL [--test BYTES] [--month BYTES] [--month-allowance BYTES]
//                           [--month-used BYTES] [--used BYTES]
//   admin set-paid EMAIL (--days N | --end TIME) [--start TIME] [--product ID]
//                        [--month-bytes BYTES] [--product-type TYPE] [--connection-limit N]
//   admin set-update PLATFORM --version N [--url URL] [--info TEXT]
//   admin list
//
// Passwords are read from standard input (one line), never from the command
// line. BYTES takes the suffixes K, M, G, T (powers of 1024); TIME is "now" or
// RFC 3339 ("2027-01-31T00:00:00Z", "2027-01-31T08:00:00+08:00").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/devAuth/password.h"
#include "devserver/devStore/devStore.h"
#include "zul/zulErr/zulErr.h"

namespace devAdmin {

struct Env {
  devStore::Store& Store;
  const devAuth::PasswordHasher& Hasher;
  std::function<zulErr::Result<std::string>()> ReadPassword;
  std::function<int64_t()> Now;  // Unix seconds
  std::ostream& Out;
};

// Runs one command (args start with the command name). Errors come back with a
// message for the user; nothing is changed by a command that fails.
zulErr::Status Run(const std::vector<std::string>& args, Env& env);

// Parsers shared with the program's options.
std::optional<int64_t> ParseBytes(std::string_view text);
std::optional<int64_t> ParseTime(std::string_view text, int64_t now);

}  // namespace devAdmin
