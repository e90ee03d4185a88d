/*
 * Checks that zulWebBrowser::WithComOnThread runs its callable on the calling thread with COM
 * available, and that it hands back the callable's own status. It covers three cases: a thread
 * without COM, and threads already in either kind of apartment. Each case runs on a new
 * std::thread, so apartment state from one case never carries into the next.
 */
#include <windows.h>

#include <gtest/gtest.h>
#include <objbase.h>

#include <thread>

#include "zul/zulWebBrowser/zulWebBrowser.h"

namespace {

// The apartment of the calling thread; -1 when COM is not initialised on it.
// The process's first single-threaded apartment counts as single-threaded.
int apartment() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  if (FAILED(::CoGetApartmentType(&type, &qualifier))) return -1;
  // Folding the main single-threaded apartment into APTTYPE_STA lets the expectations name one
  // value, whichever thread first entered an STA in the process.
  return type == APTTYPE_MAINSTA ? APTTYPE_STA : static_cast<int>(type);
}

TEST(ZulWebBrowserWindows, ShellCallsRunWithComOnTheirThread) {
  struct Case {
    const char* name;
    bool comBefore;  // whether the thread initialises COM first, and how
    DWORD mode;
    int inside, after;
  } cases[] = {
      {"fresh thread", false, 0, APTTYPE_STA, -1},
      {"single-threaded apartment", true, COINIT_APARTMENTTHREADED, APTTYPE_STA, APTTYPE_STA},
      {"multithreaded apartment", true, COINIT_MULTITHREADED, APTTYPE_MTA, APTTYPE_MTA},
  };
  for (const auto& c : cases) {
    // apartment() never returns -2, so an unchanged value shows the thread never reached that
    // step.
    int inside = -2, after = -2;
    bool ran = false;
    zulErr::Status result;
    std::thread([&] {
      if (c.comBefore) {
        // An ASSERT inside the lambda returns only from the thread's body, so the checks after
        // join still report what was not reached.
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, c.mode)));
      }
      result = zulWebBrowser::WithComOnThread([&]() -> zulErr::Status {
        ran = true;
        inside = apartment();
        return zulErr::Fail("the call's own failure");
      });
      // For the fresh thread, the expected -1 means COM is uninitialised again once the call
      // returns; in the other cases the thread's own apartment is still in place.
      after = apartment();
      if (c.comBefore) ::CoUninitialize();
    }).join();
    EXPECT_TRUE(ran) << c.name;
    EXPECT_EQ(inside, c.inside) << c.name;
    EXPECT_EQ(after, c.after) << c.name;
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().Message(), "the call's own failure") << c.name;
  }
}

}  // namespace
