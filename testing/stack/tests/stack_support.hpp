#pragma once
// Helpers of the stack tests: a client with bounded waits and an ID token fetched from the
// stand-in issuer the way the program's sign-in gets one (code flow with PKCE).
#include <httplib.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/base/base64.hpp"

namespace stack_test {

using nlohmann::json;

inline std::unique_ptr<httplib::Client> client(const std::string& url) {
  auto c = std::make_unique<httplib::Client>(url);
  c->set_connection_timeout(5, 0);
  c->set_read_timeout(5, 0);
  c->set_write_timeout(5, 0);
  return c;
}

inline std::string query_value(const std::string& location, const std::string& key) {
  const auto q = location.find('?');
  if (q == std::string::npos) return {};
  std::string query = location.substr(q + 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(start, amp - start);
    start = amp + 1;
    const auto eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == key) {
      return httplib::detail::decode_url(pair.substr(eq + 1), true);
    }
  }
  return {};
}

inline constexpr const char* kVerifier = "stack-test-verifier-0123456789-abcdefghijklm";
inline constexpr const char* kRedirect = "http://127.0.0.1:9/";

// The query of an authorization request as the program's sign-in sends it.
inline httplib::Params authorization_params(const std::string& client_id,
                                            const std::string& state = "st") {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const std::string verifier = kVerifier;
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return {{"response_type", "code"},
          {"client_id", client_id},
          {"state", state},
          {"nonce", "nn"},
          {"code_challenge", core::base64::encode_url(std::string_view(
                                 reinterpret_cast<const char*>(digest), sizeof digest))},
          {"code_challenge_method", "S256"},
          {"redirect_uri", kRedirect},
          {"scope", "openid email profile"}};
}

// The ID token the issuer hands out for `code`, or none.
inline std::optional<std::string> exchange_code(httplib::Client& c, const std::string& code,
                                                const std::string& client_id,
                                                const std::string& client_secret) {
  c.set_basic_auth(client_id, client_secret);
  auto token = c.Post("/token", httplib::Params{{"grant_type", "authorization_code"},
                                                {"code", code},
                                                {"redirect_uri", kRedirect},
                                                {"code_verifier", kVerifier}});
  if (!token || token->status != 200) return std::nullopt;
  const json body = json::parse(token->body, nullptr, false);
  if (!body.is_object() || !body.contains("id_token")) return std::nullopt;
  return body["id_token"].get<std::string>();
}

// An ID token from the issuer at `issuer_url` for the given client, or none.
inline std::optional<std::string> fetch_id_token(const std::string& issuer_url,
                                                 const std::string& client_id,
                                                 const std::string& client_secret) {
  auto c = client(issuer_url);
  auto authorization =
      c->Get("/o/oauth2/v2/auth", authorization_params(client_id), httplib::Headers{});
  if (!authorization || authorization->status != 302) return std::nullopt;
  const std::string code = query_value(authorization->get_header_value("Location"), "code");
  if (code.empty()) return std::nullopt;
  return exchange_code(*c, code, client_id, client_secret);
}

}  // namespace stack_test
