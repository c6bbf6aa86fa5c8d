#pragma once
// The two interfaces through which the job step reaches the backend service and the model
// server. Every call returns its own awaitable; the caller awaits it before the next call, so
// string_view arguments only need to outlive that await.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/records.hpp"

namespace core::backend {

class JobBackend {
 public:
  virtual ~JobBackend() = default;
  // None when no job is offered.
  virtual boost::asio::awaitable<Result<std::optional<WorkItem>>> fetch_work() const = 0;
  virtual boost::asio::awaitable<Result<void>> heartbeat() const = 0;
  virtual boost::asio::awaitable<Result<void>> submit_result(std::uint64_t task_id,
                                                             const ResultBody& body) const = 0;
};

}  // namespace core::backend

namespace core::engine {

class InferenceEngine {
 public:
  virtual ~InferenceEngine() = default;
  virtual boost::asio::awaitable<Result<std::string>> generate(std::string_view model,
                                                               std::string_view prompt) const = 0;
};

}  // namespace core::engine
