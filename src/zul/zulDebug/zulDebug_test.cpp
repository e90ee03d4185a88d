/*
 * Checks that stacks are capped at kMaxStackFrames with nonzero return addresses, and that the
 * JSON form escapes strings and keeps field order.
 */
#include "zul/zulDebug/zulDebug.h"

#include <gtest/gtest.h>

namespace {

[[gnu::noinline]] zulDebug::Stack Deep(int depth) {
  if (depth == 0) return zulDebug::GetCurrentStack(0);
  auto s = Deep(depth - 1);
  asm volatile("" ::: "memory");  // keep the recursion from becoming a loop
  return s;
}

TEST(ZulDebug, StackIsCappedAndHasReturnAddresses) {
  // Sixty nested frames exceed the cap of 32, so the size must equal the cap exactly.
  const auto stack = Deep(60);
  ASSERT_EQ(stack.size(), zulDebug::kMaxStackFrames);
  for (const auto& f : stack) EXPECT_NE(f.Pc, 0u);
}

TEST(ZulDebug, JsonFormKeepsFieldOrder) {
  zulDebug::Stack s{{"a<b.cpp", 9, 1234, "f()"}};
  EXPECT_EQ(zulDebug::StackToJson(s),
            R"json([{"File":"a\u003cb.cpp","Line":9,"Pc":1234,"FuncName":"f()"}])json");
  EXPECT_EQ(zulDebug::StackToJson({}), "[]");
}

}  // namespace
