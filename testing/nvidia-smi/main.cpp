// A stand-in for NVIDIA's nvidia-smi, for tests and for machines without an NVIDIA driver.
// Put its folder first on PATH; it is steered by environment variables:
//   NVIDIA_SMI_STANDIN_OUTPUT     file whose bytes are printed to standard output (default: none)
//   NVIDIA_SMI_STANDIN_STDERR     text printed to standard error
//   NVIDIA_SMI_STANDIN_EXIT       exit code (default 0)
//   NVIDIA_SMI_STANDIN_SLEEP_MS   wait this long before exiting
//   NVIDIA_SMI_STANDIN_ARGS_FILE  file that receives the arguments, one per line
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = env("NVIDIA_SMI_STANDIN_ARGS_FILE")) {
    std::ofstream args(path, std::ios::binary);
    for (int i = 1; i < argc; ++i) args << argv[i] << '\n';
  }
  if (const char* path = env("NVIDIA_SMI_STANDIN_OUTPUT")) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::cerr << "nvidia-smi stand-in: cannot read " << path << '\n';
      return 2;
    }
    std::cout << std::string(std::istreambuf_iterator<char>(in), {}) << std::flush;
  }
  if (const char* text = env("NVIDIA_SMI_STANDIN_STDERR")) std::cerr << text << std::flush;
  if (const char* ms = env("NVIDIA_SMI_STANDIN_SLEEP_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(ms)));
  const char* code = env("NVIDIA_SMI_STANDIN_EXIT");
  return code ? std::stoi(code) : 0;
}
