#pragma once
// A small OpenID Connect client: discovery, the authorization URL with PKCE, the code exchange
// and ID-token verification. Each failure is one line of text; the sign-in puts its step's
// prefix in front.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.hpp"

namespace core::auth::oidc {

namespace asio = boost::asio;

template <class T>
using Result = std::expected<T, std::string>;

struct ProviderMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::optional<std::string> token_endpoint;
  std::string jwks_uri;
  std::vector<std::string> signing_algs;  // id_token_signing_alg_values_supported
  std::string jwks;                       // the key set document, as fetched from jwks_uri
};

// An issuer must be an absolute https URL; plain http is accepted for a loopback host only
// (127.0.0.1, [::1], localhost), for tests and the local stand-ins.
Result<void> check_issuer_url(std::string_view issuer);

// OpenID Connect Discovery: the document under the issuer and the key set it names. The
// document's "issuer" must equal `issuer` exactly.
asio::awaitable<Result<ProviderMetadata>> discover(const http::Client& client, std::string issuer);

// `bytes` random bytes from the system's secure generator, as unpadded base64url.
Result<std::string> random_token(std::size_t bytes);

struct Pkce {
  std::string verifier;   // 43 characters from 32 random bytes
  std::string challenge;  // S256: base64url(SHA-256(verifier))
};
Result<Pkce> new_pkce();
std::string s256_challenge(std::string_view verifier);

struct Client {
  ProviderMetadata metadata;
  std::string client_id;
  std::string client_secret;
  std::string redirect_url;
};

// The authorization endpoint with response_type, client_id, state, code_challenge,
// code_challenge_method, redirect_uri, scope and nonce, in this order.
std::string authorization_url(const Client& client, std::string_view code_challenge,
                              std::string_view state, std::string_view nonce);

// HTTP Basic credentials of the client (RFC 6749, section 2.3.1).
std::string basic_authorization(std::string_view client_id, std::string_view client_secret);

struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<std::string> id_token;
};

// The token endpoint to send the code to; fails when the metadata names none.
Result<std::string> token_endpoint(const Client& client);

// The authorization-code grant with the PKCE verifier, authenticated with HTTP Basic.
asio::awaitable<Result<TokenResponse>> exchange_code(const http::Client& http, const Client& client,
                                                     std::string code, std::string verifier);

// ID-token validation: signature by a published key of the issuer, with an algorithm the issuer
// announces (never "none", never HMAC), iss, aud (and azp), exp and nonce.
Result<void> verify_id_token(
    std::string_view id_token, const Client& client, std::string_view nonce,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace core::auth::oidc
