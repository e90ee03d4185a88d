/*
 * Turns the platform's raw return addresses into symbolized frames and renders them as a JSON
 * array with keys in fixed order.
 */
#include "zul/zulDebug/zulDebug.h"

#include "zul/zulJson/zulJson.h"

namespace zulDebug {

Stack GetCurrentStack(int skip) {
  // One more frame for this function itself.
  const auto pcs = CaptureReturnAddresses(skip + 1, kMaxStackFrames);
  Stack stack;
  stack.reserve(pcs.size());
  for (uintptr_t pc : pcs) stack.push_back(Symbolize(pc));
  return stack;
}

std::string StackToJson(const Stack& stack) {
  std::string out = "[";
  for (size_t i = 0; i < stack.size(); ++i) {
    const auto& f = stack[i];
    // Comma before every frame but the first, so an empty stack yields "[]".
    if (i) out += ',';
    out += "{\"File\":";
    zulJson::AppendQuoted(out, f.File);
    out += ",\"Line\":" + std::to_string(f.Line);
    out += ",\"Pc\":" + std::to_string(f.Pc);
    out += ",\"FuncName\":";
    zulJson::AppendQuoted(out, f.FuncName);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace zulDebug
