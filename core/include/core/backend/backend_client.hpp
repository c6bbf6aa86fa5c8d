#pragma once
// The client of the job network's backend service: one request and one reply per operation,
// no retries, no state beyond the client itself.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend/job_backend.hpp"
#include "core/base/error.hpp"
#include "core/engine/gpu_probe.hpp"
#include "core/http/client.hpp"
#include "core/records/backend_records.hpp"

namespace core::backend {

// The HTTP settings of every exchange with the backend: a whole-exchange deadline of 30 s (its
// replies are small records, so one still unfinished then comes from a peer that stalls or
// drips, and a 3 s poll against such a peer keeps at most ten calls open), and redirects
// followed only within the backend's own origin, so a job's output never goes to another host.
::core::http::ClientOptions backend_http_options();

class BackendClient final : public JobBackend {
 public:
  // A new HTTP client (so a new connection pool), the base URL copied as it is (no trailing
  // slash expected, none removed), and the session token taken over; an empty token is fine
  // for the leaderboard, which never sends it.
  BackendClient(std::string_view base_url, std::string token);
  // The same with other HTTP settings (tests shorten the deadline).
  BackendClient(std::string_view base_url, std::string token, ::core::http::ClientOptions options);

  // Every operation uses the client (and submit_result's body) until it completes.
  boost::asio::awaitable<Result<std::optional<WorkItem>>> fetch_work() const override;
  boost::asio::awaitable<Result<void>> heartbeat() const override;
  boost::asio::awaitable<Result<void>> submit_result(std::uint64_t task_id,
                                                     const ResultBody& body) const override;
  boost::asio::awaitable<Result<void>> set_capability(engine::ComputeCapability capability) const;
  boost::asio::awaitable<Result<MeView>> get_me() const;
  boost::asio::awaitable<Result<std::vector<LeaderRow>>> leaderboard() const;

  const ::core::http::Client& http() const { return http_; }
  const std::string& base_url() const { return base_url_; }
  const std::string& token() const { return token_; }

 private:
  ::core::http::Client http_;
  std::string base_url_;
  std::string token_;
};

// Trades an ID token for a session token at "{base_url}/auth", with an HTTP client of its own.
// Every failure is CoreError::Auth.
boost::asio::awaitable<Result<std::string>> post_auth(
    std::string_view base_url, std::string_view id_token,
    ::core::http::ClientOptions options = backend_http_options());

}  // namespace core::backend
