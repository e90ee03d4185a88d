// Child program of the zulCmd tests: prints each argument as "[arg]" on a line
// of its own, writes "err" to standard error, and exits with the code given by
// an argument "exit=N".
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  int code = 0;
  for (int i = 1; i < argc; ++i) {
    std::printf("[%s]\n", argv[i]);
    if (std::strncmp(argv[i], "exit=", 5) == 0) code = std::atoi(argv[i] + 5);
  }
  std::fflush(stdout);
  std::fprintf(stderr, "err\n");
  return code;
}
