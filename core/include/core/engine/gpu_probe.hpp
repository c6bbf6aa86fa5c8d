#pragma once
// The GPU probe: asks nvidia-smi for the first GPU's name and memory, and turns the answer into
// the capability the worker reports. The probe never fails; any problem means "no GPU".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::engine {

struct GpuInfo {
  std::string gpu_name;  // trimmed, never empty
  std::uint64_t memory_mib = 0;
  bool operator==(const GpuInfo&) const = default;
};

struct ComputeCapability {
  std::string tier;  // "gpu" or "cpu"
  std::uint64_t vram_gb = 0;
  bool operator==(const ComputeCapability&) const = default;
};

// How long the probe waits for nvidia-smi; a tool still running then counts as no GPU.
inline constexpr std::chrono::milliseconds nvidia_smi_limit{std::chrono::seconds(10)};

// Runs nvidia-smi (found on PATH) and reads its first non-blank output line. Blocks the caller.
std::optional<GpuInfo> detect_gpu();
std::optional<GpuInfo> detect_gpu(std::chrono::milliseconds limit);

// "name, memory" -> GpuInfo; none when the line is not of that form.
std::optional<GpuInfo> parse_gpu_line(std::string_view line);

ComputeCapability capability_from_gpu(std::optional<GpuInfo> gpu);

}  // namespace core::engine
