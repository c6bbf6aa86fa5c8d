// The pull stream's line splitter against the floor of splitting: memchr over the same chunks,
// counting the lines and their bytes and nothing else. About 100 MB of progress lines as
// Ollama writes them, handed over in 16 KiB chunks as the HTTP layer does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "bench.hpp"
#include "engine/pull_stream.hpp"

namespace {

constexpr std::size_t kStreamBytes = std::size_t{100} << 20;
constexpr std::size_t kChunkBytes = std::size_t{16} << 10;

// Progress lines of a layer download, ~110 bytes each, the counts changing from line to line.
std::string progress_stream() {
  std::string out;
  out.reserve(kStreamBytes + 256);
  const std::uint64_t total = 1321082688;
  for (std::uint64_t completed = 0; out.size() < kStreamBytes; completed += 65537) {
    out +=
        R"({"status":"pulling 74701a8c35f6","digest":"sha256:74701a8c35f6c8d9a4b91f3c0b7e","total":)";
    out += std::to_string(total);
    out += R"(,"completed":)";
    out += std::to_string(completed % total);
    out += "}\n";
  }
  return out;
}

struct Tally {
  std::size_t lines = 0;
  std::size_t bytes = 0;
};

Tally split_ours(std::string_view stream) {
  Tally t;
  core::engine::LineSplitter splitter;
  for (std::size_t at = 0; at < stream.size(); at += kChunkBytes) {
    splitter.push(stream.substr(at, kChunkBytes));
    while (auto line = splitter.next_line()) {
      ++t.lines;
      t.bytes += line->size();
    }
  }
  if (auto last = splitter.rest()) {
    ++t.lines;
    t.bytes += last->size();
  }
  return t;
}

// A line that runs across a chunk boundary is counted in pieces: no bytes are kept.
Tally split_floor(std::string_view stream) {
  Tally t;
  for (std::size_t at = 0; at < stream.size(); at += kChunkBytes) {
    const std::string_view chunk = stream.substr(at, kChunkBytes);
    const char* p = chunk.data();
    const char* end = p + chunk.size();
    while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      const char* line_end = static_cast<const char*>(lf);
      ++t.lines;
      t.bytes += static_cast<std::size_t>(line_end - p);
      p = line_end + 1;
    }
    t.bytes += static_cast<std::size_t>(end - p);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = bench::parse_options(argc, argv, {.rounds = 21, .iterations = 3});
  const std::string stream = progress_stream();

  // Both sides must see the same lines, or the comparison means nothing.
  const Tally ours = split_ours(stream);
  const Tally floor = split_floor(stream);
  if (ours.lines != floor.lines || ours.bytes != floor.bytes) {
    std::fprintf(stderr, "pull_split: splitter saw %zu lines / %zu bytes, memchr %zu / %zu\n",
                 ours.lines, ours.bytes, floor.lines, floor.bytes);
    return 1;
  }

  bench::compare(
      "pull_split/100 MB in 16 KiB chunks", options, [&] { bench::keep(split_ours(stream)); },
      [&] { bench::keep(split_floor(stream)); }, stream.size(), ">= 0.50x");
}
