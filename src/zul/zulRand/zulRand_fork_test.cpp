#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "zul/zulRand/zulRand.h"

namespace {

// A forked child must not hand out the IVs its parent's pool still holds.
TEST(ZulRandFork, ChildDoesNotReuseParentsPool) {
  std::array<uint8_t, 16> first{};
  zulRand::MustFillFromPool(first);  // fills the pool; 255 IVs left in it
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::array<uint8_t, 16> iv{};
    zulRand::MustFillFromPool(iv);
    ssize_t w = write(fds[1], iv.data(), iv.size());
    _exit(w == 16 ? 0 : 1);
  }
  close(fds[1]);
  std::array<uint8_t, 16> child{};
  ASSERT_EQ(read(fds[0], child.data(), child.size()), 16);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::array<uint8_t, 16> parent{};
  zulRand::MustFillFromPool(parent);
  EXPECT_NE(child, parent);
}

}  // namespace
