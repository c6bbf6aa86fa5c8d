#pragma once
// The one error type of the core operations. Its display text is what the user interface
// and the logs show, so the wording of each variant is fixed.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace core {

class CoreError {
 public:
  // Variant numbers are part of the contract; keep the order.
  enum class Kind : std::uint8_t {
    Http = 0,
    InputHashMismatch = 1,
    Inference = 2,
    Rejected = 3,
    Auth = 4
  };

  static CoreError http(std::string text) { return {Kind::Http, std::move(text)}; }
  static CoreError input_hash_mismatch() { return {Kind::InputHashMismatch, {}}; }
  static CoreError inference(std::string text) { return {Kind::Inference, std::move(text)}; }
  static CoreError rejected(std::string text) { return {Kind::Rejected, std::move(text)}; }
  static CoreError auth(std::string text) { return {Kind::Auth, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The variant's own text (empty for InputHashMismatch), exactly as stored.
  const std::string& text() const { return text_; }
  std::string to_string() const;

  bool operator==(const CoreError&) const = default;

 private:
  CoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, CoreError>;

}  // namespace core
