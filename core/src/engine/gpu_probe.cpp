/*
 * Finds the GPU by running nvidia-smi for its name and total memory as CSV with no header and no
 * units, then turns the result into a compute capability. detect_gpu runs the tool under a time
 * limit, repairs its output into valid UTF-8, and passes the first non-blank line to
 * parse_gpu_line. A failure at any step yields no GPU. capability_from_gpu then reports "cpu" with
 * 0, or "gpu" with the memory in whole GiB.
 */
#include "core/engine/gpu_probe.hpp"

#include <limits>

#include "core/base/text.hpp"
#include "runtime/spawn.hpp"

namespace core::engine {

namespace {

// At most one leading '+', then one or more ASCII digits, within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow is checked before multiplying: value * 10 + digit fits only while value <= (max -
    // digit) / 10.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<GpuInfo> parse_gpu_line(std::string_view line) {
  // The split is at the first comma, so a name that holds a comma leaves text in the memory field
  // and fails to parse.
  const auto comma = line.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto name = core::text::trim_white_space(line.substr(0, comma));
  const auto memory = core::text::trim_white_space(line.substr(comma + 1));
  if (name.empty() || memory.empty()) return std::nullopt;
  auto mib = parse_u64(memory);
  if (!mib) return std::nullopt;
  return GpuInfo{std::string(name), *mib};
}

std::optional<GpuInfo> detect_gpu() {
  return detect_gpu(nvidia_smi_limit);
}

std::optional<GpuInfo> detect_gpu(std::chrono::milliseconds limit) {
  runtime::Command command;
  command.program = "nvidia-smi";
  command.args = {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"};
  auto run = runtime::run_and_capture(std::move(command), limit);
  if (!run || !run->status.success()) return std::nullopt;

  const std::string out = core::text::lossy_utf8(run->out);
  std::string_view rest = out;
  // Only the first line with content counts, even when it does not parse.
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    const auto line = core::text::trim_white_space(rest.substr(0, lf));
    if (!line.empty()) return parse_gpu_line(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return std::nullopt;
}

ComputeCapability capability_from_gpu(std::optional<GpuInfo> gpu) {
  if (!gpu) return {"cpu", 0};
  // The shift truncates: 24576 MiB gives 24, and 8191 MiB gives 7.
  return {"gpu", gpu->memory_mib >> 10};
}

}  // namespace core::engine
