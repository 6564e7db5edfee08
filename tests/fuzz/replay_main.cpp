// tests/fuzz/replay_main.cpp
//
// The normal build's stand-in for the fuzzing engine: runs a fuzz target once over every file of
// the corpus folders (and single files) it is given, so each input ever kept, seed or found fault,
// is checked on every build without fuzzing. A crash or sanitizer report fails the test.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool replayFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "replay: cannot read " << file << '\n';
    return false;
  }
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
  // A copy of its own, so that a read past the input's end is a read past an allocation.
  std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
  (void)LLVMFuzzerTestOneInput(input.data(), input.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path argument(argv[i]);
    if (fs::is_directory(argument)) {
      for (const auto& entry : fs::recursive_directory_iterator(argument)) {
        if (entry.is_regular_file()) {
          files.push_back(entry.path());
        }
      }
    } else {
      files.push_back(argument);
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    // An empty corpus would let a broken path pass without running the target once.
    std::cerr << "replay: no input files\n";
    return 1;
  }
  std::size_t replayed = 0;
  for (const auto& file : files) {
    std::cout << "replay: " << file.filename().string() << std::endl;
    if (!replayFile(file)) {
      return 1;
    }
    ++replayed;
  }
  std::cout << "replay: " << replayed << " input(s) ran\n";
  return 0;
}
