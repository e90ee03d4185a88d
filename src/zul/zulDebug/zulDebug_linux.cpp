/*
 * Linux platform part: backtrace gathers return addresses, and dladdr maps each one to its module
 * path and symbol name, demangled when possible.
 */
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "zul/zulDebug/zulDebug.h"

namespace zulDebug {

std::vector<uintptr_t> CaptureReturnAddresses(int skip, size_t max) {
  // backtrace() itself does not appear; frame 0 is this function.
  std::vector<void*> frames(max + static_cast<size_t>(skip) + 1);
  const int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  std::vector<uintptr_t> out;
  // Skips this frame and the `skip` ones above it; the buffer is sized so up to max frames survive
  // that skipping.
  for (int i = skip + 1; i < n && out.size() < max; ++i) {
    out.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  }
  return out;
}

StackFuncCall Symbolize(uintptr_t pc) {
  StackFuncCall call;
  call.Pc = pc;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) != 0) {
    if (info.dli_fname) call.File = info.dli_fname;
    if (info.dli_sname) {
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> demangled(
          abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
      // A failed demangle falls back to the raw symbol name; Line is never filled here and stays
      // 0.
      call.FuncName = status == 0 && demangled ? demangled.get() : info.dli_sname;
    }
  }
  return call;
}

}  // namespace zulDebug
