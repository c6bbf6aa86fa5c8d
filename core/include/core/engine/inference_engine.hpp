#pragma once
// The interface through which the job step reaches the model server. The call returns its own
// awaitable; the caller awaits it at once, so the string_view arguments only need to outlive
// that await.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace core::engine {

class InferenceEngine {
 public:
  virtual ~InferenceEngine() = default;
  virtual boost::asio::awaitable<Result<std::string>> generate(std::string_view model,
                                                               std::string_view prompt) const = 0;
};

}  // namespace core::engine
