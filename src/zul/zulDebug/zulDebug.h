// Call stacks for error records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zulDebug {

inline constexpr size_t kMaxStackFrames = 32;

struct StackFuncCall {
  std::string File;      // module or source file of the function
  int64_t Line = 0;      // source line of the return position less one, 0 when unknown
  uint64_t Pc = 0;       // return address
  std::string FuncName;  // full function name when symbols are known
};

// Innermost call first, at most kMaxStackFrames entries.
using Stack = std::vector<StackFuncCall>;

// The current call stack, leaving out `skip` callers above the caller.
Stack GetCurrentStack(int skip);

// JSON form: [{"File":..,"Line":..,"Pc":..,"FuncName":..}, ...]
std::string StackToJson(const Stack& stack);

// Platform part: raw return addresses of the caller's stack, innermost first,
// leaving out `skip` frames above the caller.
std::vector<uintptr_t> CaptureReturnAddresses(int skip, size_t max);
// Platform part: symbol information for one return address.
StackFuncCall Symbolize(uintptr_t pc);

}  // namespace zulDebug
