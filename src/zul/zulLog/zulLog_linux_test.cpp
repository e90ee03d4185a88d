#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "zul/zulLog/zulLog.h"

namespace {

// A record that cannot be written leaves its only trace on standard error,
// with the system's reason (here a full disk).
TEST(ZulLogDeathTest, AFailedWriteIsReportedWithTheSystemsReason) {
  EXPECT_EXIT(
      {
        int full = ::open("/dev/full", O_WRONLY);
        if (full < 0 || ::dup2(full, STDOUT_FILENO) < 0) std::_Exit(3);
        zulLog::Log("qorDns", "lost");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "\\[StdoutLogger\\] printf fail No space left on device");
}

}  // namespace
