// Child program of the zulCmd tests: prints each argument as "[arg]" on a line
// of its own, writes "err" to standard error, and exits with the code given by
// an argument "exit=N", after sleeping for an argument "sleep=MS". With a first
// argument "out=FILE" the lines go to FILE.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  int code = 0;
  FILE* out = stdout;
  if (argc > 1 && std::strncmp(argv[1], "out=", 4) == 0) out = std::fopen(argv[1] + 4, "w");
  if (!out) return 99;
  for (int i = 1; i < argc; ++i) {
    std::fprintf(out, "[%s]\n", argv[i]);
    if (std::strncmp(argv[i], "exit=", 5) == 0) code = std::atoi(argv[i] + 5);
  }
  if (out != stdout) std::fclose(out);
  std::fflush(stdout);
  std::fprintf(stderr, "err\n");
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "sleep=", 6) != 0) continue;
    // Output done: let go of the test's pipes so nobody waits for the sleep.
    std::fclose(stdout);
    std::fclose(stderr);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[i] + 6)));
    break;
  }
  return code;
}
