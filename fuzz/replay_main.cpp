// Runs a fuzz target over files and directories of inputs, so that CTest
// replays the seed corpus and the crashers in every build.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {
void RunFile(const std::filesystem::path& path) {
  const std::string bytes = quilt::testing::ReadFile(path);
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
}  // namespace

int main(int argc, char** argv) {
  int runs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) {
          RunFile(entry.path());
          ++runs;
        }
      }
    } else if (std::filesystem::exists(path)) {
      RunFile(path);
      ++runs;
    }
  }
  std::printf("replayed %d inputs\n", runs);
  return 0;
}
