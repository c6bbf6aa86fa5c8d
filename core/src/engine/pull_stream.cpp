#include "engine/pull_stream.hpp"

namespace core::engine {

void LineSplitter::push(std::string_view chunk) {
  if (skipping_) {
    const auto lf = chunk.find('\n');
    if (lf == std::string_view::npos) return;
    chunk.remove_prefix(lf + 1);
    skipping_ = false;
  }
  // Drop what has been handed out before growing the buffer again.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(chunk);
}

std::optional<std::string> LineSplitter::next_line() {
  while (!skipping_) {
    const std::size_t from = start_ + scanned_;
    const std::size_t lf = buffer_.find('\n', from);
    if (lf == std::string::npos) {
      scanned_ = buffer_.size() - start_;
      if (scanned_ > max_line_) {
        // Too long already: forget it, and the rest of it as it arrives.
        buffer_.clear();
        start_ = scanned_ = 0;
        skipping_ = true;
      }
      return std::nullopt;
    }
    const std::size_t begin = start_;
    start_ = lf + 1;
    scanned_ = 0;
    if (lf - begin > max_line_) continue;
    return buffer_.substr(begin, lf - begin);
  }
  return std::nullopt;
}

std::optional<std::string> LineSplitter::rest() {
  if (skipping_ || start_ >= buffer_.size()) return std::nullopt;
  std::string out = buffer_.substr(start_);
  buffer_.clear();
  start_ = scanned_ = 0;
  if (out.size() > max_line_) return std::nullopt;
  return out;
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
