#include <windows.h>

#include "zul/zulDebug/zulDebug.h"

namespace zulDebug {

std::vector<uintptr_t> CaptureReturnAddresses(int skip, size_t max) {
  std::vector<void*> frames(max);
  const USHORT n = RtlCaptureStackBackTrace(static_cast<DWORD>(skip + 1), static_cast<DWORD>(max),
                                            frames.data(), nullptr);
  std::vector<uintptr_t> out;
  for (USHORT i = 0; i < n; ++i) out.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  return out;
}

StackFuncCall Symbolize(uintptr_t pc) {
  // The product ships without symbols: the module name and address are what a
  // developer can map back with the build's map file.
  StackFuncCall call;
  call.Pc = pc;
  HMODULE module = nullptr;
  if (GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(pc), &module)) {
    char path[MAX_PATH] = {};
    if (GetModuleFileNameA(module, path, MAX_PATH) > 0) call.File = path;
  }
  return call;
}

}  // namespace zulDebug
