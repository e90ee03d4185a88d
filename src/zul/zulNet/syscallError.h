// Errors of failed system calls, keeping the system's error number in the
// text beside the system's own words.
#pragma once

#include <cstdint>
#include <string_view>

#include "zul/zulErr/zulErr.h"

namespace zulNet {

// "<name>: <the system's text> (error <code>)", e.g.
// "getadaptersaddresses: The parameter is incorrect. (error 87)".
zulErr::Error SyscallError(std::string_view name, uint32_t code);

}  // namespace zulNet
