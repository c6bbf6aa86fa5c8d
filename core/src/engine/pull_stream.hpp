#pragma once
// The pull progress stream, cut into lines and decoded, with no I/O of its own so that it can be
// tested and fuzzed chunk by chunk. Free of <expected> for the fuzz build.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/ollama_records.hpp"

namespace core::engine {

// Longest progress line kept; a longer one is dropped up to its line feed. Real lines are a few
// hundred bytes, so this only stops a broken or hostile server from filling memory.
inline constexpr std::size_t max_pull_line = std::size_t{1} << 20;

// Cuts a byte stream into lines at line feeds (the line feed removed, nothing else trimmed).
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = max_pull_line) : max_line_(max_line) {}

  void push(std::string_view chunk);
  // The next complete line, or none until more bytes arrive. Lines longer than the bound are
  // never returned.
  std::optional<std::string> next_line();
  // After the end of the stream, once next_line() has nothing more: what follows the last line
  // feed, when there is anything (and it is within the bound).
  std::optional<std::string> rest();

 private:
  std::string buffer_;
  std::size_t start_ = 0;    // where the unread part of buffer_ begins
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool skipping_ = false;    // inside an oversized line: drop bytes up to its line feed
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
