#pragma once
// Sample outputs of Ollama and nvidia-smi, kept beside these tests (fixtures/).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace engine_test {

inline std::filesystem::path fixtures_dir() {
  return ENGINE_FIXTURES_DIR;
}

// The file's bytes; a missing file is an error that names the path, not an empty sample.
inline std::string read_fixture(const std::string& relative) {
  const auto path = fixtures_dir() / relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read fixture " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace engine_test
