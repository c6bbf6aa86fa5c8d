/*
 * Renders a CoreError as one line: the kind as a prefix, then the stored text. An input hash
 * mismatch shows a fixed text instead.
 */
#include "core/base/error.hpp"

namespace core {

std::string CoreError::to_string() const {
  switch (kind_) {
    case Kind::Http:
      return "http: " + text_;
    case Kind::InputHashMismatch:
      return "input hash mismatch";
    case Kind::Inference:
      return "inference: " + text_;
    case Kind::Rejected:
      return "rejected: " + text_;
    case Kind::Auth:
      return "auth: " + text_;
  }
  return text_;
}

}  // namespace core
