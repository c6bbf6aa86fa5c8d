#include "login.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/backend/backend_client.hpp"
#include "core/base/text.hpp"
#include "core/settings/build_settings.hpp"

namespace app_lib {

namespace {

constexpr const char* kSecretVariable = "GOOGLE_CLIENT_SECRET";

std::string setting(const char* value, std::string_view fallback) {
  if (value && *value && core::text::is_valid_utf8(value)) return value;
  return std::string(fallback);
}

struct TakenSecret {
  std::mutex mutex;
  std::optional<std::string> value;
};

TakenSecret& taken_secret() {
  static TakenSecret* const taken = new TakenSecret();  // never destroyed: threads may read late
  return *taken;
}

}  // namespace

void take_client_secret_from_environment() {
  std::optional<std::string> value;
  if (char* text = std::getenv(kSecretVariable)) {  // NOLINT(concurrency-mt-unsafe): no threads yet
    value = std::string(text);
    // The bytes too: a forked process that does not exec shows the original environment.
    for (char* c = text; *c; ++c) *c = '\0';
  }
  ::unsetenv(kSecretVariable);  // NOLINT(concurrency-mt-unsafe): no threads yet
  std::lock_guard lock(taken_secret().mutex);
  taken_secret().value = std::move(value);
}

ClientSettings client_settings() {
  std::optional<std::string> secret;
  {
    std::lock_guard lock(taken_secret().mutex);
    secret = taken_secret().value;
  }
  return {setting(std::getenv("GOOGLE_CLIENT_ID"), core::settings::kDefaultClientId),
          setting(secret ? secret->c_str() : nullptr, core::settings::kDefaultClientSecret)};
}

LoginOptions LoginOptions::defaults() {
  LoginOptions options;
  options.backend_url = std::string(core::settings::kBackendUrl);
  options.worker = WorkerEndpoints::defaults();
  return options;
}

boost::asio::awaitable<std::expected<void, std::string>> login(shell::AppHandle app,
                                                               AppState& state) {
  return login(std::move(app), state, LoginOptions::defaults());
}

boost::asio::awaitable<std::expected<void, std::string>> login(shell::AppHandle app,
                                                               AppState& state,
                                                               LoginOptions options) {
  ClientSettings client = client_settings();
  auto id_token = co_await core::auth::sign_in(
      std::move(client.client_id), std::move(client.client_secret), std::move(options.sign_in));
  if (!id_token) co_return std::unexpected(id_token.error().to_string());

  auto session = co_await core::backend::post_auth(options.backend_url, *id_token);
  if (!session) co_return std::unexpected(session.error().to_string());

  // The store first: a token that cannot be kept does not sign the user in.
  if (auto stored = core::auth::store_session_token(*session, options.store); !stored)
    co_return std::unexpected(std::move(stored.error().text));

  {
    auto slot = co_await state.session_token.lock();
    *slot = std::move(*session);
  }
  // Only now, so that the worker's first look finds the token. Nobody waits for it.
  app.spawn(run_worker(app, std::move(options.worker)));
  co_return std::expected<void, std::string>{};
}

}  // namespace app_lib
