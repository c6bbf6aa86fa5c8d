#pragma once
// Where the shared sample files live: $TESSELIN_FIXTURES, else beside the source tree.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace engine_test {

inline std::filesystem::path fixtures_dir() {
  if (const char* dir = std::getenv("TESSELIN_FIXTURES"); dir && *dir) return dir;
  // core/tests/engine/<file> -> <repository>/../shared/fixtures
  return std::filesystem::path(__FILE__).parent_path() / "../../../../shared/fixtures";
}

inline std::string read_fixture(const std::string& relative) {
  std::ifstream in(fixtures_dir() / relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace engine_test
