/*
 * Talks to the backend over HTTP for a provider. BackendClient keeps one HTTP client, the base URL
 * and a bearer token. Each method sends one request, maps the status to a result and decodes any
 * JSON body with a read_* function. Transport failures and undecodable bodies become Http errors
 * that carry the HTTP layer's text. On result submission, 422 and 409 become Rejected errors
 * instead. post_auth works apart from the class: it builds a client for the one exchange, sends no
 * token, reports every failure as an Auth error and returns the session string.
 */
#include <utility>

#include "core/backend/backend_client.hpp"
#include "core/http/status.hpp"

namespace core::backend {

namespace http = ::core::http;
using boost::asio::awaitable;

namespace {

// Only the HTTP layer's text is kept; it becomes an Http CoreError.
CoreError http_failure(const http::Error& e) {
  return CoreError::http(e.text);
}

// Only 400 to 599 count as failures, so callers that use this accept 1xx and 3xx statuses as well
// as 2xx.
bool is_error_status(int status) {
  return status >= 400 && status <= 599;
}
// Stricter than is_error_status: where this is used, anything outside 200 to 299 fails, 3xx
// included.
bool is_success(int status) {
  return status >= 200 && status <= 299;
}

// Reads the whole body and decodes it with reader; both failures carry the HTTP layer's text.
template <class Reader>
awaitable<std::expected<std::invoke_result_t<Reader, std::string_view>, http::Error>> read_body(
    http::Response& response, Reader reader) {
  using Out = std::expected<std::invoke_result_t<Reader, std::string_view>, http::Error>;
  auto body = co_await response.text();
  // A failed read is passed on with the HTTP layer's error, and the reader is not called.
  if (!body) co_return Out(std::unexpect, std::move(body.error()));
  // The reader's result is wrapped as it is, and callers test it themselves; a falsy result means
  // the body did not decode.
  co_return Out(reader(*body));
}

// Only a trust store that holds no certificate makes creation fail, and these settings name
// none; the plain client then is as good as it gets.
http::Client make_client(http::ClientOptions options) {
  auto made = http::Client::create(std::move(options));
  // When creation fails, a default-constructed Client is used and no error is reported.
  return made ? std::move(*made) : http::Client();
}

}  // namespace

// Defaults for BackendClient: each request is bounded to 30 seconds, and redirects are limited to
// the same origin.
http::ClientOptions backend_http_options() {
  http::ClientOptions o;
  o.request_timeout = std::chrono::seconds(30);
  o.same_origin_redirects = true;
  return o;
}

BackendClient::BackendClient(std::string_view base_url, std::string token)
    : BackendClient(base_url, std::move(token), backend_http_options()) {}

// Paths are appended to base_url as they stand, so a base that ends in '/' gives '//work'.
BackendClient::BackendClient(std::string_view base_url, std::string token,
                             http::ClientOptions options)
    : http_(make_client(std::move(options))), base_url_(base_url), token_(std::move(token)) {}

// A 204 means there is no work and yields an empty optional. Any other 2xx is decoded as a
// WorkItem. Every other status, 3xx included, is an Http error that names the request and the
// rendered status.
awaitable<Result<std::optional<WorkItem>>> BackendClient::fetch_work() const {
  auto response = co_await http_.send(http::Request::get(base_url_ + "/work").bearer(token_));
  if (!response) co_return std::unexpected(http_failure(response.error()));
  const int status = response->status();
  if (status == 204) co_return std::optional<WorkItem>();
  if (!is_success(status)) {
    co_return std::unexpected(CoreError::http("GET /work: " + http::status_rendering(status)));
  }
  // There are two failure layers: reading the body, where item holds an http::Error, and decoding
  // it, where *item is falsy. The second is reported through the response's decode_error.
  auto item = co_await read_body(*response, read_work_item);
  if (!item) co_return std::unexpected(http_failure(item.error()));
  if (!*item) co_return std::unexpected(http_failure(response->decode_error()));
  co_return std::move(*item);
}

awaitable<Result<void>> BackendClient::submit_result(std::uint64_t task_id,
                                                     const ResultBody& body) const {
  // The id is formatted once and used in both the path and the error text; task 42 posts to
  // /work/42/result.
  const std::string id = std::to_string(task_id);
  auto response = co_await http_.send(http::Request::post(base_url_ + "/work/" + id + "/result")
                                          .bearer(token_)
                                          .json(write_result_body(body)));
  if (!response) co_return std::unexpected(http_failure(response.error()));
  const int status = response->status();
  if (is_success(status)) co_return Result<void>();
  if (status == 422) {
    // The backend's reason as it sent it when it gave a readable one; the plain word
    // otherwise. Whoever logs it escapes it.
    auto reject = co_await read_body(*response, read_reject_body);
    // All three must hold: the body was read, it decoded, and it carried a reason. A decoded body
    // with no reason still falls back to the plain word.
    if (reject && *reject && (*reject)->reason) {
      co_return std::unexpected(CoreError::rejected(std::move(*(*reject)->reason)));
    }
    co_return std::unexpected(CoreError::rejected("rejected"));
  }
  // A 409 counts as a rejection with a fixed text, not as an HTTP failure.
  if (status == 409) co_return std::unexpected(CoreError::rejected("job not assigned / replay"));
  co_return std::unexpected(
      CoreError::http("POST /work/" + id + "/result: " + http::status_rendering(status)));
}

// Only the status is checked and the body is left unread; any status outside 400 to 599 counts as
// success.
awaitable<Result<void>> BackendClient::heartbeat() const {
  auto response = co_await http_.send(http::Request::post(base_url_ + "/heartbeat").bearer(token_));
  if (!response) co_return std::unexpected(http_failure(response.error()));
  if (is_error_status(response->status())) {
    // The text comes from status_error here, not from status_rendering as in fetch_work and
    // submit_result.
    co_return std::unexpected(http_failure(response->status_error()));
  }
  co_return Result<void>();
}

// Sends the capability's tier and VRAM size; statuses are handled as in heartbeat.
awaitable<Result<void>> BackendClient::set_capability(engine::ComputeCapability capability) const {
  auto response =
      co_await http_.send(http::Request::post(base_url_ + "/providers/capability")
                              .bearer(token_)
                              .json(write_capability_body(capability.tier, capability.vram_gb)));
  if (!response) co_return std::unexpected(http_failure(response.error()));
  if (is_error_status(response->status())) {
    co_return std::unexpected(http_failure(response->status_error()));
  }
  co_return Result<void>();
}

// Statuses follow the heartbeat rule, then the body must be read and decoded as a MeView.
awaitable<Result<MeView>> BackendClient::get_me() const {
  auto response = co_await http_.send(http::Request::get(base_url_ + "/me").bearer(token_));
  if (!response) co_return std::unexpected(http_failure(response.error()));
  if (is_error_status(response->status())) {
    co_return std::unexpected(http_failure(response->status_error()));
  }
  auto me = co_await read_body(*response, read_me_view);
  if (!me) co_return std::unexpected(http_failure(me.error()));
  if (!*me) co_return std::unexpected(http_failure(response->decode_error()));
  // The double dereference unwraps the expected and then the reader's result.
  co_return std::move(**me);
}

awaitable<Result<std::vector<LeaderRow>>> BackendClient::leaderboard() const {
  // Public data: the session token is not sent.
  auto response = co_await http_.send(http::Request::get(base_url_ + "/leaderboard"));
  if (!response) co_return std::unexpected(http_failure(response.error()));
  if (is_error_status(response->status())) {
    co_return std::unexpected(http_failure(response->status_error()));
  }
  auto rows = co_await read_body(*response, read_leader_rows);
  if (!rows) co_return std::unexpected(http_failure(rows.error()));
  if (!*rows) co_return std::unexpected(http_failure(response->decode_error()));
  co_return std::move(**rows);
}

// Trades an identity token for a session token. The body comes from write_auth_body and no bearer
// is sent.
awaitable<Result<std::string>> post_auth(std::string_view base_url, std::string_view id_token,
                                         http::ClientOptions options) {
  const std::string url = std::string(base_url) + "/auth";
  std::string body = write_auth_body(id_token);
  const http::Client client = make_client(std::move(options));  // its own, for this exchange
  auto response = co_await client.send(http::Request::post(url).json(std::move(body)));
  // Every failure here becomes an Auth error rather than an Http one: transport, status, read and
  // decode.
  if (!response) co_return std::unexpected(CoreError::auth(response.error().text));
  const int status = response->status();
  // As in fetch_work, only a 2xx succeeds.
  if (!is_success(status)) {
    co_return std::unexpected(CoreError::auth("POST /auth: " + http::status_rendering(status)));
  }
  auto reply = co_await read_body(*response, read_auth_resp);
  if (!reply) co_return std::unexpected(CoreError::auth(reply.error().text));
  if (!*reply) co_return std::unexpected(CoreError::auth(response->decode_error().text));
  co_return std::move((*reply)->session);
}

}  // namespace core::backend
