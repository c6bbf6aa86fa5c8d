#pragma once
// The client of the local Ollama model server: generation for the job step, and the model
// preparation (readiness wait, presence test, streamed pull) for the worker's start.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/engine/inference_engine.hpp"
#include "core/engine/ollama_records.hpp"
#include "core/http/client.hpp"

namespace core::engine {

class OllamaClient final : public InferenceEngine {
 public:
  // A new HTTP client whose exchanges end after an hour at the latest, and the base URL
  // without a trailing slash.
  explicit OllamaClient(std::string base_url);

  // The model "echo" answers "echo:" + prompt without asking the server.
  boost::asio::awaitable<Result<std::string>> generate(std::string_view model,
                                                       std::string_view prompt) const override;

  core::http::Client http;
  std::string base_url;
};

// Called once per readable pull line, in stream order: status, completed, total.
using PullProgress = std::function<void(std::string_view status, std::optional<std::uint64_t>,
                                        std::optional<std::uint64_t>)>;

struct EnsureModelOptions {
  // Longest wait for one readiness attempt, so that a server that accepts the connection but
  // never answers cannot hold the wait for ever. Running out counts as no response.
  std::chrono::milliseconds attempt_limit{std::chrono::seconds(5)};
};

// Waits until the server answers (30 attempts, 1 s apart through runtime::sleep), then pulls
// `model` unless the server lists it already. Every failure is CoreError::inference.
boost::asio::awaitable<Result<void>> ensure_model(core::http::Client http, std::string base_url,
                                                  std::string model, PullProgress progress);
boost::asio::awaitable<Result<void>> ensure_model(core::http::Client http, std::string base_url,
                                                  std::string model, PullProgress progress,
                                                  EnsureModelOptions options);

}  // namespace core::engine
