// Replays a fuzz target over every file of its seed directories, outside
// libFuzzer, so the plain test build keeps each decoder's corpus passing.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// A named seed directory that is missing or holds no file fails the replay: a
// moved or emptied corpus must not turn the test into one that cannot fail.
int main(int argc, char** argv) {
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path dir(argv[i]);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      std::fprintf(stderr, "seed directory %s is missing\n", argv[i]);
      return 1;
    }
    size_t inDir = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++inDir;
    }
    if (inDir == 0) {
      std::fprintf(stderr, "seed directory %s holds no input\n", argv[i]);
      return 1;
    }
    count += inDir;
  }
  // Always run the empty input too: every decoder must survive it.
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::printf("replayed %zu inputs\n", count + 1);
  return 0;
}
