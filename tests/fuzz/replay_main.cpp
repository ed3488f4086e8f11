// Runs a fuzz target over saved inputs, so the normal build replays every seed without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int run_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0;
  int inputs = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      int seeds = 0;
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        // Hidden files (a .gitkeep) are no seeds.
        if (!entry.is_regular_file() || entry.path().filename().string().starts_with('.')) continue;
        failures += run_file(entry.path());
        ++seeds;
      }
      // A folder that replays nothing would pass unseen.
      if (seeds == 0) {
        std::fprintf(stderr, "no seeds in %s\n", arg.c_str());
        ++failures;
      }
      inputs += seeds;
    } else {
      failures += run_file(arg);
      ++inputs;
    }
  }
  if (inputs == 0) {
    std::fprintf(stderr, "no inputs replayed\n");
    return 1;
  }
  std::printf("replayed %d inputs\n", inputs);
  return failures == 0 ? 0 : 1;
}
