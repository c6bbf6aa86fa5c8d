#include <fmt/format.h>

#include <utility>

#include "core/base/text.hpp"
#include "core/engine/ollama_client.hpp"
#include "core/http/status.hpp"
#include "core/records/json_record.hpp"
#include "engine/pull_stream.hpp"
#include "runtime/runtime.hpp"

namespace core::engine {

namespace {

constexpr int readiness_attempts = 30;
constexpr auto readiness_pause = std::chrono::seconds(1);

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

// Every failure text here may carry what the server or the HTTP layer said; escaped, so that
// it stays one line wherever it is shown.
std::unexpected<CoreError> fail(std::string_view text) {
  return std::unexpected(CoreError::inference(core::text::escape_control(text)));
}

// A generation is one exchange whose reply comes all at once when the model is done, so the
// silence bound already ends one that takes too long; the whole-exchange deadline is there for
// a local server that trickles its reply out byte by byte, and is set far beyond any real run.
constexpr auto generate_deadline = std::chrono::hours(1);

core::http::Client generate_client() {
  core::http::ClientOptions o;
  o.request_timeout = generate_deadline;
  auto made = core::http::Client::create(std::move(o));
  return made ? std::move(*made) : core::http::Client();
}

}  // namespace

OllamaClient::OllamaClient(std::string url) : http(generate_client()), base_url(std::move(url)) {}

boost::asio::awaitable<Result<std::string>> OllamaClient::generate(
    std::string_view model_view, std::string_view prompt_view) const {
  const std::string model(model_view);
  const std::string prompt(prompt_view);
  if (model == "echo") co_return "echo:" + prompt;

  const std::string body = "{\"model\":" + core::json::quote(model) +
                           ",\"prompt\":" + core::json::quote(prompt) + ",\"stream\":false}";
  auto response =
      co_await http.send(core::http::Request::post(base_url + "/api/generate").json(body));
  if (!response) co_return fail(response.error().text);
  if (!is_success(response->status()))
    co_return fail("ollama generate status " + core::http::status_rendering(response->status()));
  auto text = co_await response->text();
  if (!text) co_return fail(text.error().text);
  auto decoded = read_generate_response(*text);
  if (!decoded) co_return fail(response->decode_error().text);
  co_return std::move(decoded->response);
}

boost::asio::awaitable<Result<void>> ensure_model(core::http::Client http, std::string base_url,
                                                  std::string model, PullProgress progress) {
  return ensure_model(std::move(http), std::move(base_url), std::move(model), std::move(progress),
                      EnsureModelOptions{});
}

boost::asio::awaitable<Result<void>> ensure_model(core::http::Client http, std::string base_url,
                                                  std::string model, PullProgress progress,
                                                  EnsureModelOptions options) {
  // Readiness wait. The attempts go through a client of their own whose requests are bounded;
  // the caller's client, with no bound, carries the pull, which may rightly take long.
  const std::string tags_url = base_url + "/api/tags";
  core::http::Client ready = http;
  core::http::ClientOptions bounded;
  bounded.request_timeout = options.attempt_limit;
  if (auto made = core::http::Client::create(bounded)) ready = std::move(*made);

  std::optional<core::http::Response> tags_reply;
  for (int failed = 0;;) {
    auto reply = co_await ready.send(core::http::Request::get(tags_url));
    if (reply) {
      tags_reply.emplace(std::move(*reply));
      break;
    }
    if (++failed >= readiness_attempts)
      co_return fail(fmt::format("ollama not reachable at {} after {} attempts: {}", base_url,
                                 failed, reply.error().text));
    co_await runtime::sleep(readiness_pause);
  }
  if (!is_success(tags_reply->status()))
    co_return fail("ollama tags status " + core::http::status_rendering(tags_reply->status()));

  // Presence test: the exact name, byte for byte.
  auto tags_body = co_await tags_reply->text();
  if (!tags_body) co_return fail(tags_body.error().text);
  auto tags = read_tags_response(*tags_body);
  if (!tags) co_return fail(tags_reply->decode_error().text);
  for (const auto& m : tags->models) {
    if (m.model == model) co_return Result<void>{};
  }

  // Pull, reading the progress stream as it arrives.
  const std::string pull_body = "{\"model\":" + core::json::quote(model) + ",\"stream\":true}";
  auto pull = co_await http.send(core::http::Request::post(base_url + "/api/pull").json(pull_body));
  if (!pull) co_return fail(pull.error().text);
  if (!is_success(pull->status()))
    co_return fail("ollama pull status " + core::http::status_rendering(pull->status()));

  PullStream stream([&progress](const PullLine& line) {
    if (progress) progress(line.status, line.completed, line.total);
  });
  for (;;) {
    auto chunk = co_await pull->chunk();
    if (!chunk) co_return fail(chunk.error().text);
    if (!*chunk) break;
    if (stream.feed(**chunk)) co_return Result<void>{};
  }
  stream.finish();
  co_return Result<void>{};
}

}  // namespace core::engine
