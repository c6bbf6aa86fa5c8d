#include "engine/pull_stream.hpp"

namespace core::engine {

void LineSplitter::push(std::string_view chunk) {
  chunk_ = chunk;
}

std::optional<std::string_view> LineSplitter::next_line() {
  for (;;) {
    const std::size_t lf = chunk_.find('\n');
    if (lf == std::string_view::npos) {
      // Keep what the next chunk continues, unless the line is too long already: then forget
      // it, and the rest of it as it arrives.
      if (!skipping_ && tail_.size() + chunk_.size() > max_line_) {
        tail_.clear();
        skipping_ = true;
      }
      if (!skipping_) tail_.append(chunk_);
      chunk_ = {};
      return std::nullopt;
    }
    const std::string_view piece = chunk_.substr(0, lf);
    chunk_.remove_prefix(lf + 1);
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    if (tail_.empty()) {
      if (piece.size() > max_line_) continue;
      return piece;
    }
    // The line began in an earlier chunk. The tail buffer becomes the line, and the old line's
    // buffer the next tail, so neither is allocated again.
    const bool fits = tail_.size() + piece.size() <= max_line_;
    if (fits) tail_.append(piece);
    std::swap(tail_, line_);
    tail_.clear();
    if (!fits) continue;
    return std::string_view(line_);
  }
}

std::optional<std::string_view> LineSplitter::rest() {
  if (skipping_ || tail_.empty()) return std::nullopt;
  std::swap(tail_, line_);
  tail_.clear();
  return std::string_view(line_);
}

bool PullStream::handle(std::string_view line) {
  if (line.empty()) return false;
  auto decoded = read_pull_line(line);
  if (!decoded) return false;
  on_line_(*decoded);
  return decoded->status == "success";
}

bool PullStream::feed(std::string_view chunk) {
  lines_.push(chunk);
  while (auto line = lines_.next_line()) {
    if (handle(*line)) return true;
  }
  return false;
}

void PullStream::finish() {
  if (auto last = lines_.rest()) handle(*last);
}

}  // namespace core::engine
