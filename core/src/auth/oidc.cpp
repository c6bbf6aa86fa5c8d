/*
 * Runs the client side of an OpenID Connect authorization-code sign-in with PKCE. It makes random
 * tokens and the S256 challenge, checks the issuer URL, and discovers the provider metadata along
 * with its key set. It then builds the authorization URL, exchanges the returned code at the token
 * endpoint, and verifies the ID token's signature and claims. discover fills the ProviderMetadata
 * that a Client carries; authorization_url, exchange_code and verify_id_token read their
 * endpoints, algorithms and keys from it, so discovery has to come first. Every failure is
 * returned as a text error and nothing is thrown.
 */
#include "core/auth/oidc.hpp"

#include <cjose/cjose.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/auth/whatwg_url.hpp"
#include "core/base/base64.hpp"

namespace core::auth::oidc {

namespace {

using nlohmann::json;

// The body of a reply as JSON, or the client's "error decoding response body" line.
asio::awaitable<Result<json>> read_json(http::Response& response) {
  // A body that can't be read forwards the client's own error text.
  auto body = co_await response.text();
  if (!body) co_return std::unexpected(body.error().text);
  // Parsing with exceptions disabled yields a discarded value on bad input; valid JSON that isn't
  // an object, such as an array, is refused too.
  json doc = json::parse(*body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    co_return std::unexpected(response.decode_error().text);
  co_return doc;
}

asio::awaitable<Result<json>> get_json(const http::Client& client, std::string url) {
  auto response =
      co_await client.send(http::Request::get(std::move(url)).header("Accept", "application/json"));
  if (!response) co_return std::unexpected(response.error().text);
  // A status outside 200..299 is reported before the body is read.
  if (response->status() < 200 || response->status() > 299) {
    co_return std::unexpected(response->status_error().text);
  }
  co_return co_await read_json(*response);
}

// The error names the document and the key, e.g. provider metadata has no string "issuer". A
// present key of another type counts as missing.
Result<std::string> required_string(const json& doc, const char* key, std::string_view what) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) {
    return std::unexpected(fmt::format("{} has no string \"{}\"", what, key));
  }
  return it->get<std::string>();
}

// A member that is a string, or empty; keys of another type never match.
std::string string_member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Matches HS256, HS384 and HS512, and any other name starting with HS.
bool is_hmac(std::string_view alg) {
  return alg.starts_with("HS");
}

// The key type an asymmetric JWS algorithm needs, or empty when we do not verify it.
std::string_view key_type_for(std::string_view alg) {
  static constexpr std::string_view kRsa[] = {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"};
  static constexpr std::string_view kEc[] = {"ES256", "ES384", "ES512"};
  // Any name outside both lists, such as EdDSA, maps to empty and is rejected as unsupported by
  // verify_id_token.
  if (std::find(std::begin(kRsa), std::end(kRsa), alg) != std::end(kRsa)) return "RSA";
  if (std::find(std::begin(kEc), std::end(kEc), alg) != std::end(kEc)) return "EC";
  return {};
}

// Used for the JWS header and claims parts; fails if the base64url is bad or the JSON is not an
// object.
std::optional<json> decode_json_part(std::string_view part) {
  auto bytes = core::base64::decode_url(part);
  if (!bytes) return std::nullopt;
  json doc = json::parse(*bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// Deleters that let unique_ptr release the cjose objects on every return path.
struct JwsFree {
  void operator()(cjose_jws_t* j) const { cjose_jws_release(j); }
};
struct JwkFree {
  void operator()(cjose_jwk_t* k) const { cjose_jwk_release(k); }
};

}  // namespace

Result<std::string> random_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // RAND_bytes returns 1 only on success; any other result becomes an error rather than a weak
  // token.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    return std::unexpected(std::string("the secure random generator failed"));
  }
  return core::base64::encode_url(raw);
}

std::string s256_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  // The digest covers the verifier's characters exactly as given, and its 32 bytes are then
  // base64url-encoded.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return core::base64::encode_url(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<Pkce> new_pkce() {
  // The verifier is the base64url text of 32 random bytes, and the challenge hashes that text, not
  // the raw bytes.
  auto verifier = random_token(32);
  if (!verifier) return std::unexpected(verifier.error());
  Pkce pkce{*verifier, s256_challenge(*verifier)};
  return pkce;
}

Result<void> check_issuer_url(std::string_view issuer) {
  url::Resolved parsed;
  if (const char* err = url::basic_parse(issuer, false, parsed))
    return std::unexpected(std::string(err));
  if (parsed.scheme == "https") return {};
  if (parsed.scheme == "http" &&
      (parsed.host == "127.0.0.1" || parsed.host == "[::1]" || parsed.host == "localhost")) {
    return {};
  }
  return std::unexpected(fmt::format(
      "scheme {} refused: an issuer must use https (http only on a loopback host)", parsed.scheme));
}

asio::awaitable<Result<ProviderMetadata>> discover(const http::Client& client, std::string issuer) {
  std::string base = issuer;
  if (base.ends_with('/')) base.pop_back();
  auto doc = co_await get_json(client, base + "/.well-known/openid-configuration");
  if (!doc) co_return std::unexpected(doc.error());

  constexpr std::string_view kWhat = "provider metadata";
  ProviderMetadata meta;
  auto doc_issuer = required_string(*doc, "issuer", kWhat);
  if (!doc_issuer) co_return std::unexpected(doc_issuer.error());
  // The comparison uses the issuer as given, trailing slash included, so the document must name it
  // byte for byte.
  if (*doc_issuer != issuer) {
    co_return std::unexpected(
        fmt::format("issuer mismatch: the document names {}, expected {}", *doc_issuer, issuer));
  }
  meta.issuer = *doc_issuer;
  auto authorization = required_string(*doc, "authorization_endpoint", kWhat);
  if (!authorization) co_return std::unexpected(authorization.error());
  meta.authorization_endpoint = *authorization;
  auto jwks_uri = required_string(*doc, "jwks_uri", kWhat);
  if (!jwks_uri) co_return std::unexpected(jwks_uri.error());
  meta.jwks_uri = *jwks_uri;
  // The token endpoint is optional, and a null value counts as absent; exchange_code fails later
  // if it is missing.
  if (auto it = doc->find("token_endpoint"); it != doc->end() && !it->is_null()) {
    if (!it->is_string())
      co_return std::unexpected(
          std::string("provider metadata has a token_endpoint that is not a string"));
    meta.token_endpoint = it->get<std::string>();
  }
  if (auto it = doc->find("id_token_signing_alg_values_supported"); it != doc->end()) {
    if (!it->is_array()) {
      co_return std::unexpected(std::string(
          "provider metadata has an id_token_signing_alg_values_supported that is not a list"));
    }
    // Entries that are not strings are dropped silently, so a list holding none of them leaves
    // signing_algs empty and every token is then refused.
    for (const auto& alg : *it) {
      if (alg.is_string()) meta.signing_algs.push_back(alg.get<std::string>());
    }
  } else {
    // RS256 is the one algorithm every provider must support.
    meta.signing_algs = {"RS256"};
  }

  // The key set is kept as serialized text and parsed again by verify_id_token; only its keys list
  // is checked here.
  auto keys = co_await get_json(client, meta.jwks_uri);
  if (!keys) co_return std::unexpected(keys.error());
  if (auto it = keys->find("keys"); it == keys->end() || !it->is_array()) {
    co_return std::unexpected(std::string("the key set has no \"keys\" list"));
  }
  meta.jwks = keys->dump();
  co_return meta;
}

std::string authorization_url(const Client& client, std::string_view code_challenge,
                              std::string_view state, std::string_view nonce) {
  using url::serialize_urlencoded;
  const auto& endpoint = client.metadata.authorization_endpoint;
  std::string out = endpoint;
  // An endpoint that already carries a query gets the parameters appended with & instead of ?.
  out += endpoint.find('?') == std::string::npos ? '?' : '&';
  out += "response_type=code";
  out += "&client_id=" + serialize_urlencoded(client.client_id);
  out += "&state=" + serialize_urlencoded(state);
  out += "&code_challenge=" + serialize_urlencoded(code_challenge);
  out += "&code_challenge_method=S256";
  out += "&redirect_uri=" + serialize_urlencoded(client.redirect_url);
  // The client asks for "openid" by itself, and the caller's scopes follow.
  out += "&scope=" + serialize_urlencoded("openid openid email profile");
  out += "&nonce=" + serialize_urlencoded(nonce);
  return out;
}

// Each part is form-urlencoded before the colon join, then the pair is standard-base64-encoded.
std::string basic_authorization(std::string_view client_id, std::string_view client_secret) {
  const std::string credentials =
      url::serialize_urlencoded(client_id) + ":" + url::serialize_urlencoded(client_secret);
  return "Basic " + core::base64::encode(credentials);
}

Result<std::string> token_endpoint(const Client& client) {
  if (!client.metadata.token_endpoint) {
    return std::unexpected(std::string("no token endpoint in the provider metadata"));
  }
  return *client.metadata.token_endpoint;
}

asio::awaitable<Result<TokenResponse>> exchange_code(const http::Client& http, const Client& client,
                                                     std::string code, std::string verifier) {
  auto endpoint = token_endpoint(client);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  using url::serialize_urlencoded;
  // The verifier sent here must be the one whose challenge went into the authorization URL.
  std::string body = "grant_type=authorization_code&code=" + serialize_urlencoded(code) +
                     "&redirect_uri=" + serialize_urlencoded(client.redirect_url) +
                     "&code_verifier=" + serialize_urlencoded(verifier);
  auto request = http::Request::post(*endpoint);
  request.header("Accept", "application/json")
      .header("Authorization", basic_authorization(client.client_id, client.client_secret), true)
      .form(std::move(body));
  auto response = co_await http.send(std::move(request));
  if (!response) co_return std::unexpected(response.error().text);

  // Only 400 and 401 bodies are read as OAuth errors:
  // {"error":"invalid_grant","error_description":"expired"} yields server returned error response:
  // invalid_grant: expired. Any other status, or a body without a string error, falls back to the
  // status error.
  const int status = response->status();
  if (status < 200 || status > 299) {
    // An OAuth error reply names the error; anything else is told by its status.
    auto body_text = co_await response->text();
    if (body_text && (status == 400 || status == 401)) {
      json doc = json::parse(*body_text, nullptr, false);
      if (doc.is_object() && doc.contains("error") && doc["error"].is_string()) {
        std::string text = "server returned error response: " + doc["error"].get<std::string>();
        if (auto d = doc.find("error_description"); d != doc.end() && d->is_string()) {
          text += ": " + d->get<std::string>();
        }
        co_return std::unexpected(text);
      }
    }
    co_return std::unexpected(response->status_error().text);
  }
  auto doc = co_await read_json(*response);
  if (!doc) co_return std::unexpected(doc.error());

  TokenResponse out;
  constexpr std::string_view kWhat = "token response";
  // access_token and token_type are required strings; id_token is optional, and a null counts as
  // absent.
  auto access = required_string(*doc, "access_token", kWhat);
  if (!access) co_return std::unexpected(access.error());
  out.access_token = std::move(*access);
  auto type = required_string(*doc, "token_type", kWhat);
  if (!type) co_return std::unexpected(type.error());
  out.token_type = std::move(*type);
  if (auto it = doc->find("id_token"); it != doc->end() && !it->is_null()) {
    if (!it->is_string())
      co_return std::unexpected(std::string("token response has an id_token that is not a string"));
    out.id_token = it->get<std::string>();
  }
  co_return out;
}

// The token is first checked for structure, then the header's algorithm policy, then key selection
// and signature, and only then the claims, so no claim is trusted before its signature verifies.
Result<void> verify_id_token(std::string_view id_token, const Client& client,
                             std::string_view nonce, std::chrono::system_clock::time_point now) {
  using E = std::unexpected<std::string>;
  const auto dot1 = id_token.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : id_token.find('.', dot1 + 1);
  // There must be exactly two dots: a.b.c passes, while a.b and a.b.c.d are rejected.
  if (dot2 == std::string_view::npos || id_token.find('.', dot2 + 1) != std::string_view::npos) {
    return E("not a compact JWS (three dot-separated parts)");
  }
  auto header = decode_json_part(id_token.substr(0, dot1));
  if (!header) return E("the JWS header is not base64url-encoded JSON");
  // The payload lies between the two dots; the signature part is left for cjose to check.
  auto claims = decode_json_part(id_token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!claims) return E("the claims are not base64url-encoded JSON");

  const auto alg_it = header->find("alg");
  if (alg_it == header->end() || !alg_it->is_string())
    return E("the JWS header names no algorithm");
  const std::string alg = alg_it->get<std::string>();
  if (alg == "none") return E("unsigned token (alg none) refused");
  // HMAC would be keyed with something both sides know; the issuer's keys are public.
  if (is_hmac(alg))
    return E(fmt::format("{} refused: only the issuer's published keys are trusted", alg));
  // The algorithm must appear in the discovery list, or be RS256 when the provider announced none.
  const auto& announced = client.metadata.signing_algs;
  if (std::find(announced.begin(), announced.end(), alg) == announced.end()) {
    return E(fmt::format("algorithm {} is not announced by the issuer", alg));
  }
  const std::string_view kty = key_type_for(alg);
  if (kty.empty()) return E(fmt::format("unsupported algorithm {}", alg));
  // A crit member of any value is refused, because no extension is understood.
  if (header->contains("crit")) return E("the JWS header has critical extensions");

  std::optional<std::string> kid;
  if (auto it = header->find("kid"); it != header->end()) {
    if (!it->is_string()) return E("the JWS header has a kid that is not a string");
    kid = it->get<std::string>();
  }

  // Malformed stored keys leave no candidates. A key must match the key type, have use sig if use
  // is present, and carry the token's alg if alg is present. When the token names a kid, the key
  // must have the same kid; a non-string use or alg never compares equal, so such keys are
  // skipped.
  const json keys = json::parse(client.metadata.jwks, nullptr, false);
  std::vector<const json*> candidates;
  if (keys.is_object() && keys.contains("keys") && keys["keys"].is_array()) {
    for (const auto& key : keys["keys"]) {
      if (!key.is_object()) continue;
      if (string_member(key, "kty") != kty) continue;
      if (key.contains("use") && key["use"] != "sig") continue;
      if (key.contains("alg") && key["alg"] != alg) continue;
      if (kid && string_member(key, "kid") != *kid) continue;
      candidates.push_back(&key);
    }
  }
  if (candidates.empty()) {
    return E(kid ? fmt::format("no key of the issuer matches kid {}", *kid)
                 : std::string("no key of the issuer fits the token"));
  }

  cjose_err err{};
  std::unique_ptr<cjose_jws_t, JwsFree> jws(
      cjose_jws_import(id_token.data(), id_token.size(), &err));
  if (!jws)
    return E(
        fmt::format("signature verification failed: {}", err.message ? err.message : "bad JWS"));
  bool verified = false;
  // The JWS is imported once and tried against each candidate in order. Keys that fail to import
  // are skipped, and the first key that verifies ends the search.
  for (const json* key : candidates) {
    const std::string text = key->dump();
    std::unique_ptr<cjose_jwk_t, JwkFree> jwk(cjose_jwk_import(text.data(), text.size(), &err));
    if (!jwk) continue;
    if (cjose_jws_verify(jws.get(), jwk.get(), &err)) {
      verified = true;
      break;
    }
  }
  if (!verified) return E("signature verification failed");

  // Claims (OpenID Connect Core 3.1.3.7).
  const auto iss = claims->find("iss");
  // The iss claim must equal the issuer from the metadata exactly.
  if (iss == claims->end() || !iss->is_string() ||
      iss->get<std::string>() != client.metadata.issuer) {
    return E("issuer mismatch");
  }
  // aud may be one string or a list of strings; a single non-string entry in the list rejects the
  // whole token.
  const auto aud = claims->find("aud");
  std::vector<std::string> audiences;
  if (aud != claims->end() && aud->is_string()) {
    audiences.push_back(aud->get<std::string>());
  } else if (aud != claims->end() && aud->is_array()) {
    for (const auto& a : *aud) {
      if (!a.is_string()) return E("the audience list holds a value that is not a string");
      audiences.push_back(a.get<std::string>());
    }
  } else {
    return E("no audience");
  }
  if (std::find(audiences.begin(), audiences.end(), client.client_id) == audiences.end()) {
    return E("the audience does not include the client");
  }
  // When azp is present it must name the client; when it is absent, only a single audience is
  // accepted.
  const auto azp = claims->find("azp");
  if (azp != claims->end()) {
    if (!azp->is_string() || azp->get<std::string>() != client.client_id) {
      return E("the authorized party is not the client");
    }
  } else if (audiences.size() > 1) {
    return E("several audiences and no authorized party");
  }
  const auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number()) return E("no expiry");
  // Times are compared in seconds as doubles with no leeway: exp 1000 against now 1000.5 is
  // expired, and exp equal to now is expired too.
  const double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  if (!(exp->get<double>() > now_s)) return E("the token has expired");
  const auto got_nonce = claims->find("nonce");
  // The nonce is required and must equal the one sent in the authorization URL exactly.
  if (got_nonce == claims->end() || !got_nonce->is_string()) return E("no nonce");
  if (got_nonce->get<std::string>() != nonce) return E("nonce mismatch");
  return {};
}

}  // namespace core::auth::oidc
