/*
 * Verifies an ID token for one issuer and client: verify imports the JWS, requires RS256, picks an
 * RSA key from the issuer's key set, checks the signature, then the iss, aud, exp and sub claims.
 * The key set text is cached in keys_ under mu_; fetch_keys loads it through the discovery
 * document and get_body, and verify fetches again once when the cache has no key for the token's
 * kid. Failures come back as short reason strings.
 */
#include "id_token.hpp"

#include <cjose/cjose.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>

namespace testing_stack {

namespace {

using nlohmann::json;

// unique_ptr deleters, so cjose objects are released on every return path.
struct JwsRelease {
  void operator()(cjose_jws_t* jws) const { cjose_jws_release(jws); }
};
struct JwkRelease {
  void operator()(cjose_jwk_t* jwk) const { cjose_jwk_release(jwk); }
};

// The loopback issuer answers at once; a bound keeps a stuck issuer from holding /auth.
constexpr time_t kFetchTimeoutSeconds = 5;

// Any transport failure or any status other than 200, a redirect included, becomes the error;
// connect and read each wait at most kFetchTimeoutSeconds.
std::expected<std::string, std::string> get_body(const std::string& base, const std::string& path) {
  httplib::Client client(base);
  client.set_connection_timeout(kFetchTimeoutSeconds, 0);
  client.set_read_timeout(kFetchTimeoutSeconds, 0);
  auto res = client.Get(path);
  if (!res) return std::unexpected("issuer unreachable: " + httplib::to_string(res.error()));
  if (res->status != 200) return std::unexpected("issuer answered " + std::to_string(res->status));
  return res->body;
}

// aud may be one string equal to client_id or an array listing it; any other type fails. ["c"]
// passes alone, while ["c","x"] also needs azp equal to "c".
bool audience_ok(const json& claims, const std::string& client_id) {
  const auto aud = claims.find("aud");
  if (aud == claims.end()) return false;
  if (aud->is_string()) return aud->get<std::string>() == client_id;
  if (!aud->is_array()) return false;
  bool listed = false;
  for (const auto& entry : *aud) {
    if (entry.is_string() && entry.get<std::string>() == client_id) listed = true;
  }
  if (!listed) return false;
  // With several audiences the token must say it was issued to this client.
  if (aud->size() > 1) {
    const auto azp = claims.find("azp");
    return azp != claims.end() && azp->is_string() && azp->get<std::string>() == client_id;
  }
  return true;
}

}  // namespace

IdTokenCheck::IdTokenCheck(std::string issuer_url, std::string client_id)
    : issuer_url_(std::move(issuer_url)), client_id_(std::move(client_id)) {}

std::expected<std::string, std::string> IdTokenCheck::fetch_keys() const {
  auto discovery = get_body(issuer_url_, "/.well-known/openid-configuration");
  if (!discovery) return std::unexpected(discovery.error());
  const json doc = json::parse(*discovery, nullptr, false);
  if (!doc.is_object() || !doc.contains("jwks_uri") || !doc["jwks_uri"].is_string()) {
    return std::unexpected("issuer discovery names no key set");
  }
  // Keys are taken only from the issuer itself.
  const std::string uri = doc["jwks_uri"].get<std::string>();
  const std::string prefix = issuer_url_ + "/";
  if (!uri.starts_with(prefix)) return std::unexpected("key set outside the issuer");
  return get_body(issuer_url_, uri.substr(issuer_url_.size()));
}

std::expected<IdClaims, std::string> IdTokenCheck::verify(const std::string& token,
                                                          std::int64_t now_unix) {
  cjose_err err{};
  std::unique_ptr<cjose_jws_t, JwsRelease> jws(cjose_jws_import(token.data(), token.size(), &err));
  if (!jws) return std::unexpected("not a signed token");
  cjose_header_t* header = cjose_jws_get_protected(jws.get());
  const char* alg = header != nullptr ? cjose_header_get(header, CJOSE_HDR_ALG, &err) : nullptr;
  // Only the issuer's algorithm; "none" and HMAC tricks never get as far as a key.
  if (alg == nullptr || std::string_view(alg) != CJOSE_HDR_ALG_RS256) {
    return std::unexpected("unexpected signing algorithm");
  }
  // No kid leaves kid empty, so the first RSA key of the set is taken.
  const char* kid_c = cjose_header_get(header, CJOSE_HDR_KID, &err);
  const std::string kid = kid_c != nullptr ? kid_c : "";

  // Look the key up in the cached set; a kid it lacks may mean the issuer has a new key.
  std::optional<json> key;
  // The first pass uses the cache, fetching only if it is empty; the second drops it and fetches
  // afresh, so a rotated key is found without fetching for every token. The fetch runs under mu_,
  // so concurrent calls wait for it instead of each fetching, and parsing works on a copy outside
  // the lock.
  for (int attempt = 0; attempt < 2 && !key; ++attempt) {
    std::string keys_text;
    {
      std::lock_guard lock(mu_);
      if (attempt == 1) keys_.reset();
      if (!keys_) {
        auto fetched = fetch_keys();
        // keys_ stays empty after a failed fetch, so the next call asks the issuer again.
        if (!fetched) return std::unexpected(fetched.error());
        keys_ = std::move(*fetched);
      }
      keys_text = *keys_;
    }
    const json set = json::parse(keys_text, nullptr, false);
    if (!set.is_object() || !set.contains("keys") || !set["keys"].is_array()) {
      return std::unexpected("issuer key set unreadable");
    }
    for (const auto& candidate : set["keys"]) {
      if (!candidate.is_object() || candidate.value("kty", "") != "RSA") continue;
      if (!kid.empty() && candidate.value("kid", "") != kid) continue;
      key = candidate;
      break;
    }
  }
  if (!key) return std::unexpected("no issuer key for this token");

  const std::string key_text = key->dump();
  std::unique_ptr<cjose_jwk_t, JwkRelease> jwk(
      cjose_jwk_import(key_text.data(), key_text.size(), &err));
  if (!jwk) return std::unexpected("issuer key unreadable");
  // Only the chosen key is tried: a token without a kid that was signed by a later key in the set
  // fails here.
  if (!cjose_jws_verify(jws.get(), jwk.get(), &err)) return std::unexpected("bad signature");

  uint8_t* plain = nullptr;
  size_t plain_len = 0;
  if (!cjose_jws_get_plaintext(jws.get(), &plain, &plain_len, &err)) {
    return std::unexpected("token payload unreadable");
  }
  const json claims = json::parse(std::string_view(reinterpret_cast<const char*>(plain), plain_len),
                                  nullptr, false);
  if (!claims.is_object()) return std::unexpected("token claims unreadable");

  const auto iss = claims.find("iss");
  if (iss == claims.end() || !iss->is_string() || iss->get<std::string>() != issuer_url_) {
    return std::unexpected("wrong issuer");
  }
  if (!audience_ok(claims, client_id_)) return std::unexpected("wrong audience");
  const auto exp = claims.find("exp");
  // exp must be an integer strictly after now_unix; exp equal to now_unix already counts as
  // expired.
  if (exp == claims.end() || !exp->is_number_integer() || exp->get<std::int64_t>() <= now_unix) {
    return std::unexpected("token expired");
  }
  const auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string() || sub->get<std::string>().empty()) {
    return std::unexpected("token names no subject");
  }
  IdClaims out;
  out.subject = sub->get<std::string>();
  // A missing or non-string email leaves IdClaims::email empty without failing the token.
  if (const auto email = claims.find("email"); email != claims.end() && email->is_string()) {
    out.email = email->get<std::string>();
  }
  return out;
}

}  // namespace testing_stack
