/*
 * Checks the GPU probe at three levels. parse_gpu_line turns one CSV line into GpuInfo,
 * capability_from_gpu maps that to a tier and whole GiB, and detect_gpu runs the nvidia-smi found
 * on PATH and parses its output. The DetectGpu fixture puts NVIDIA_SMI_STANDIN_DIR on PATH and
 * drives that program through environment variables: the output file, exit code, stderr text,
 * argument log file and delay.
 */
#include "core/engine/gpu_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/fixtures.hpp"
#include "test_support/support.hpp"

namespace {

using test_support::ScopedEnv;

namespace fs = std::filesystem;
using core::engine::ComputeCapability;
using core::engine::GpuInfo;

// Memory must be plain decimal, with at most one leading '+' and surrounding Unicode white space,
// and it must fit in uint64_t. Leading zeros are allowed ("007" is 7). The line must split into
// exactly two parts, the trimmed name must not be empty, and inner spaces in the name are kept.
TEST(ParseGpuLine, Forms) {
  struct Case {
    std::string line;
    std::optional<GpuInfo> expected;
  } cases[] = {
      {"NVIDIA GeForce RTX 3060, 12288", GpuInfo{"NVIDIA GeForce RTX 3060", 12288}},
      {"  Name with  spaces  ,  8192  ", GpuInfo{"Name with  spaces", 8192}},
      {"A,+8192", GpuInfo{"A", 8192}},
      {"A,007", GpuInfo{"A", 7}},
      {"A,0", GpuInfo{"A", 0}},
      {"A,18446744073709551615", GpuInfo{"A", std::numeric_limits<std::uint64_t>::max()}},
      // Unicode white space (no-break space, ideographic space, thin space, paragraph separator).
      {"\u00A0Name\u3000, \u20098192\u2029", GpuInfo{"Name", 8192}},
      {"A,18446744073709551616", std::nullopt},  // 2^64
      {"A,99999999999999999999", std::nullopt},
      {"A,8192.0", std::nullopt},
      {"A,-8192", std::nullopt},
      {"A,-0", std::nullopt},
      {"A,8 192", std::nullopt},
      {"A,+", std::nullopt},
      {"A,++8", std::nullopt},
      {"A,0x10", std::nullopt},
      {"A,[N/A]", std::nullopt},
      {"A,\uFF18", std::nullopt},  // a fullwidth digit is no digit
      {"A,", std::nullopt},
      {"A,   ", std::nullopt},
      {",8192", std::nullopt},
      {"  ,8192", std::nullopt},
      {"A,8192,extra", std::nullopt},  // three parts: the memory part holds a comma
      {"no comma 8192", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(core::engine::parse_gpu_line(c.line), c.expected) << c.line;
}

// GiB is memory_mib divided by 1024, rounded down: 1023 gives 0, and 24564 gives 23 because 24 *
// 1024 is 24576. The uint64 maximum shifted right by 10 is 2^54 - 1, with no overflow. A GPU with
// 0 MiB still has tier gpu.
TEST(CapabilityFromGpu, TierAndWholeGib) {
  struct Case {
    std::optional<GpuInfo> gpu;
    ComputeCapability expected;
  } cases[] = {
      {std::nullopt, {"cpu", 0}},
      {GpuInfo{"A", 0}, {"gpu", 0}},
      {GpuInfo{"A", 1023}, {"gpu", 0}},
      {GpuInfo{"A", 1024}, {"gpu", 1}},
      {GpuInfo{"A", 12288}, {"gpu", 12}},
      {GpuInfo{"A", 24564}, {"gpu", 23}},
      {GpuInfo{"A", std::numeric_limits<std::uint64_t>::max()},
       {"gpu", (std::uint64_t{1} << 54) - 1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::engine::capability_from_gpu(c.gpu), c.expected)
        << (c.gpu ? c.gpu->memory_mib : 0);
}

// Runs the probe against the stand-in nvidia-smi, which is the only program on PATH.
class DetectGpu : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable buffer. The
  // destructor removes the whole directory.
  DetectGpu() {
    std::string tmpl = (fs::temp_directory_path() / "gpu-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~DetectGpu() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // Output bytes, exit code, and the probe's answer.
  std::optional<GpuInfo> probe(const std::string& output, int exit_code = 0) {
    // write reuses out.txt, so each call overwrites the output of the previous row.
    ScopedEnv path("PATH", NVIDIA_SMI_STANDIN_DIR);
    ScopedEnv out("NVIDIA_SMI_STANDIN_OUTPUT", write("out.txt", output).string());
    ScopedEnv code("NVIDIA_SMI_STANDIN_EXIT", std::to_string(exit_code));
    return core::engine::detect_gpu();
  }

  fs::path dir_;
};

// Only the first non-blank line is parsed. If that line is unreadable, the result is no GPU even
// when a later line is fine, and a second GPU is ignored. A non-zero exit throws away even a good
// line. Each invalid byte in the name becomes a U+FFFD.
TEST_F(DetectGpu, ReadsTheFirstLineWithContent) {
  const auto one = engine_test::read_fixture("nvidia-smi/one-gpu.txt");
  const auto two = engine_test::read_fixture("nvidia-smi/two-gpus.txt");
  const GpuInfo rtx3060{"NVIDIA GeForce RTX 3060", 12288};
  struct Case {
    std::string name;
    std::string output;
    int exit_code;
    std::optional<GpuInfo> expected;
  } cases[] = {
      {"one GPU", one, 0, rtx3060},
      {"two GPUs: the first counts", two, 0, GpuInfo{"NVIDIA GeForce RTX 4090", 24564}},
      {"memory not available", engine_test::read_fixture("nvidia-smi/memory-not-available.txt"), 0,
       std::nullopt},
      {"non-zero exit with a good line", one, 1, std::nullopt},
      {"driver not loaded", engine_test::read_fixture("nvidia-smi/no-driver.txt"), 9, std::nullopt},
      {"leading blank lines", "\n   \n\t\r\n" + one, 0, rtx3060},
      {"CR LF", "NVIDIA GeForce RTX 3060, 12288\r\n", 0, rtx3060},
      {"no line end", "NVIDIA GeForce RTX 3060, 12288", 0, rtx3060},
      {"first line unreadable, second fine", "no comma\n" + one, 0, std::nullopt},
      {"empty output", "", 0, std::nullopt},
      {"only blank lines", "\n \n\r\n", 0, std::nullopt},
      {"invalid UTF-8 in the name", "GPU\xFF\xC3, 4096\n", 0, GpuInfo{"GPU\uFFFD\uFFFD", 4096}},
  };
  for (const auto& c : cases) EXPECT_EQ(probe(c.output, c.exit_code), c.expected) << c.name;
}

// The program logs its arguments one per line to args.txt, which lets the test check the exact
// query. Text on stderr must not disturb the parsing.
TEST_F(DetectGpu, SendsTheQueryArgumentsAndIgnoresStandardError) {
  ScopedEnv args("NVIDIA_SMI_STANDIN_ARGS_FILE", (dir_ / "args.txt").string());
  ScopedEnv err("NVIDIA_SMI_STANDIN_STDERR", "warning: something\n");
  EXPECT_EQ(probe("A, 2048\n"), (GpuInfo{"A", 2048}));
  std::ifstream in(dir_ / "args.txt");
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) got.push_back(line);
  EXPECT_THAT(got, ::testing::ElementsAre("--query-gpu=name,memory.total",
                                          "--format=csv,noheader,nounits"));
}

// The directory on PATH is never created, so the tool cannot be found. This means no GPU rather
// than an error, which capability_from_gpu turns into cpu.
TEST_F(DetectGpu, MissingToolIsNoGpu) {
  ScopedEnv path("PATH", (dir_ / "empty").string());
  EXPECT_EQ(core::engine::detect_gpu(), std::nullopt);
  EXPECT_EQ(core::engine::capability_from_gpu(core::engine::detect_gpu()),
            (ComputeCapability{"cpu", 0}));
}

// The program sleeps for 60 s, but the 100 ms limit gives up first, so the test does not stall.
TEST_F(DetectGpu, ToolThatDoesNotFinishIsNoGpu) {
  ScopedEnv path("PATH", NVIDIA_SMI_STANDIN_DIR);
  ScopedEnv out("NVIDIA_SMI_STANDIN_OUTPUT", write("out.txt", "A, 2048\n").string());
  ScopedEnv sleep("NVIDIA_SMI_STANDIN_SLEEP_MS", "60000");
  EXPECT_EQ(core::engine::detect_gpu(std::chrono::milliseconds(100)), std::nullopt);
}

}  // namespace
