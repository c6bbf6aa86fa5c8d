// The pull progress stream: cutting lines out of arbitrary chunks and decoding them must never
// crash, and must give exactly what a plain line-by-line reading of the whole stream gives,
// wherever the chunk boundaries fall and whatever the line bound.
//
// Input: byte 0 picks the line bound (small, or the real one from 128 up), byte 1 the chunk
// size, the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/ollama_records.hpp"
#include "engine/pull_stream.hpp"

namespace {

using core::engine::PullLine;

struct Outcome {
  std::vector<PullLine> lines;
  bool stopped = false;  // "success" seen before the end
  bool operator==(const Outcome&) const = default;
};

// The stream read the slow, obvious way.
Outcome reference(std::string_view data, std::size_t max_line) {
  Outcome out;
  auto handle = [&](std::string_view line) {
    if (line.empty() || line.size() > max_line) return false;
    auto decoded = core::engine::read_pull_line(line);
    if (!decoded) return false;
    out.lines.push_back(*decoded);
    return decoded->status == "success";
  };
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = data.find('\n', start);
    if (lf == std::string_view::npos) break;
    if (handle(data.substr(start, lf - start))) {
      out.stopped = true;
      return out;
    }
    start = lf + 1;
  }
  if (start < data.size()) handle(data.substr(start));
  return out;
}

Outcome chunked(std::string_view data, std::size_t max_line, std::size_t chunk) {
  Outcome out;
  core::engine::PullStream stream([&](const PullLine& l) { out.lines.push_back(l); }, max_line);
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    if (stream.feed(data.substr(at, chunk))) {
      out.stopped = true;
      return out;
    }
  }
  stream.finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max_line = bytes[0] < 128 ? 1 + bytes[0] : core::engine::max_pull_line;
  const std::size_t chunk = 1 + bytes[1] % 32;
  const std::string_view data(reinterpret_cast<const char*>(bytes + 2), size - 2);

  const Outcome expected = reference(data, max_line);
  if (chunked(data, max_line, chunk) != expected) __builtin_trap();
  if (chunked(data, max_line, data.size() + 1) != expected) __builtin_trap();
  return 0;
}
