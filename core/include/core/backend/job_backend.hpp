#pragma once
// The interface through which the job step reaches the backend service. Every call returns its
// own awaitable; the caller awaits it before the next call.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "core/base/error.hpp"
#include "core/records/backend_records.hpp"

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
