// Second process of the zulProcessMutex tests: tries the lock named by its
// argument; exit code 0 when it got it, 1 when another process holds it.
#include "zul/zulProcessMutex/zulProcessMutex.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  zulProcessMutex::FileMutex m(argv[1]);
  return m.CheckAndLock() ? 0 : 1;
}
