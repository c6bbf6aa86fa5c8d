#pragma once
// The pull progress stream, cut into lines and decoded, with no I/O of its own so that it can be
// tested and fuzzed chunk by chunk. Free of <expected> for the fuzz build.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/ollama_records.hpp"

namespace core::engine {

// Longest progress line kept; a longer one is dropped up to its line feed. Real lines are a few
// hundred bytes, so this only stops a broken or hostile server from filling memory.
inline constexpr std::size_t max_pull_line = std::size_t{1} << 20;

// Cuts a byte stream into lines at line feeds (the line feed removed, nothing else trimmed).
// Lines are handed out as views, not copies: into the chunk itself, or, for a line that began
// in an earlier chunk, into the splitter's own buffer. Only such a partial tail is copied.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = max_pull_line) : max_line_(max_line) {}

  // The next chunk. The bytes must stay in place until the next push(), and the lines of the
  // chunk before must have been taken (next_line() gave none).
  void push(std::string_view chunk);
  // The next complete line, or none until more bytes arrive. Lines longer than the bound are
  // never returned. The view is valid until the next push().
  std::optional<std::string_view> next_line();
  // After the end of the stream, once next_line() has nothing more: what follows the last line
  // feed, when there is anything (and it is within the bound).
  std::optional<std::string_view> rest();

 private:
  std::string_view chunk_;  // the unread part of the current chunk
  std::string tail_;        // a line begun in an earlier chunk, not yet ended
  std::string line_;        // the last line that was put together from tail_
  bool skipping_ = false;   // inside an oversized line: drop bytes up to its line feed
  std::size_t max_line_;
};

// Turns pull chunks into progress calls: one per readable line, in order; blank and
// unreadable lines are skipped without a word.
class PullStream {
 public:
  using OnLine = std::function<void(const PullLine&)>;

  explicit PullStream(OnLine on_line, std::size_t max_line = max_pull_line)
      : on_line_(std::move(on_line)), lines_(max_line) {}

  // Returns true once a line with the status "success" has been reported: the caller stops
  // reading, and the rest of this chunk is not looked at either.
  bool feed(std::string_view chunk);
  // The end of the stream: a last line without a line feed is decoded too.
  void finish();

 private:
  bool handle(std::string_view line);
  OnLine on_line_;
  LineSplitter lines_;
};

}  // namespace core::engine
