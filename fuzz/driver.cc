// Runs a fuzz target once on the bytes of the file named by the first
// argument, or of standard input; afl-fuzz calls it once per input.
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  std::FILE* in = argc > 1 ? std::fopen(argv[1], "rb") : stdin;
  if (in == nullptr) return 2;
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  if (in != stdin) std::fclose(in);
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}
