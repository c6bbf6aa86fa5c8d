/*
 * Runs a loopback OpenID Connect issuer on cpp-httplib with discovery, key set, authorization and
 * token endpoints. The constructor makes an RSA signing key with cjose (plus a self-signed P-256
 * certificate in tls mode), registers the routes and starts listening on a background thread. An
 * authorization request is checked, logged and answered with a redirect carrying a one-use code,
 * or first with a sign-in form whose POST goes through the same checks. Each code maps to a
 * Pending entry, which the token endpoint consumes after checking client credentials, redirect URI
 * and PKCE verifier. The mutex mu guards the fault, error value, codes and request logs, so
 * set_fault can change behavior between requests.
 */
#include "testing/issuer.hpp"

#include <cjose/cjose.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "test_support/listen.hpp"

namespace testing_issuer {

namespace {

using nlohmann::json;

// Base64 of its own: the issuer checks what the program's sign-in sends (Basic credentials, the
// PKCE challenge) and signs what it verifies, so it shares no code with it.
std::string base64(std::string_view bytes) {
  // Four characters per three bytes rounded up: 5 bytes give 8 characters ending in one '='.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Drops the padding and swaps '+' and '/' for '-' and '_'.
std::string base64url(std::string_view bytes) {
  std::string out = base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// EVP_DecodeBlock counts padding as zero bytes, so the length is trimmed by the number of '=':
// "QQ==" decodes to 3 bytes, trimmed to 1. A length not divisible by 4 is rejected.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  auto len = static_cast<std::size_t>(n);
  if (text.ends_with("=="))
    len -= 2;
  else if (text.ends_with("="))
    len -= 1;
  out.resize(len);
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' becomes a space; a '%' not followed by two hex digits is copied literally.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Keeps letters, digits and "*-._", turns spaces into '+' and everything else into uppercase %XX:
// "a b&" becomes "a+b%26".
std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// Empty pieces are skipped ("a=1&&b" gives two pairs), a key without '=' gets an empty value, and
// duplicates are kept in order.
Pairs parse_pairs(std::string_view s) {
  Pairs out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto amp = s.find('&', start);
    if (amp == std::string_view::npos) amp = s.size();
    const auto seq = s.substr(start, amp - start);
    start = amp + 1;
    if (seq.empty()) continue;
    const auto eq = seq.find('=');
    out.emplace_back(form_decode(seq.substr(0, eq)),
                     eq == std::string_view::npos ? "" : form_decode(seq.substr(eq + 1)));
  }
  return out;
}

// The last occurrence wins: "client_id=a&client_id=b" yields "b". nullopt only when the key is
// absent.
std::optional<std::string> find(const Pairs& pairs, std::string_view key) {
  std::optional<std::string> value;
  for (const auto& [k, v] : pairs) {
    if (k == key) value = v;
  }
  return value;
}

// Two characters per byte: 16 bytes give 32 characters.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Text for an HTML element or a quoted attribute value.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A loopback redirect: "http://127.0.0.1:PORT", optionally a path. What follows the port must
// end the authority, or "http://127.0.0.1:80@elsewhere.example/" would send the code away.
bool loopback_redirect(std::string_view uri) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!uri.starts_with(kPrefix)) return false;
  std::string_view rest = uri.substr(kPrefix.size());
  std::size_t digits = 0;
  while (digits < rest.size() && is_digit(rest[digits])) ++digits;
  if (digits == 0 || digits > 5) return false;
  rest.remove_prefix(digits);
  if (!rest.empty() && rest.front() != '/') return false;
  for (char c : rest) {
    const auto u = static_cast<unsigned char>(c);
    // Control characters, spaces, non-ASCII bytes and '#' anywhere after the port reject the URI.
    if (u <= 0x20 || u >= 0x7f || c == '#') return false;
  }
  return true;
}

// A plain address as a person types it: printable ASCII without spaces, one '@' with something
// on both sides. The issuer only vouches for it; nothing is sent there.
bool plausible_email(std::string_view email) {
  if (email.size() > 254) return false;
  const auto at = email.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == email.size() ||
      email.find('@', at + 1) != std::string_view::npos)
    return false;
  for (char c : email) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '<' || c == '>' || c == '"' || c == ',') return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A stable, Google-like subject (21 digits) for an address, so one address is one account.
std::string subject_for(std::string_view email) {
  // Lowercasing first makes case variants of one address share a subject. The result is '1'
  // followed by one digit per digest byte, each byte mod 10.
  const std::string key = lower(email);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  std::string out = "1";
  for (int i = 0; i < 20; ++i) out += static_cast<char>('0' + digest[i] % 10);
  return out;
}

// The PKCE S256 transform: 32 digest bytes encode to 43 characters without padding.
std::string s256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// A self-signed certificate for 127.0.0.1, and its key.
struct Certificate {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::string pem;
};

// Valid from an hour ago to a day ahead. Issuer equals subject, so it is self-signed; CA:TRUE lets
// the PEM serve as its own trust root, and the IP SAN matches 127.0.0.1.
Certificate make_certificate() {
  Certificate c;
  c.key = EVP_EC_gen("P-256");
  c.cert = X509_new();
  X509_set_version(c.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(c.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.cert), 24L * 3600);
  X509_set_pubkey(c.cert, c.key);
  X509_NAME* name = X509_get_subject_name(c.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(c.cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, c.cert, c.cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(c.cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(c.cert, c.key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c.cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  c.pem.assign(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return c;
}

// What a code remembers from its authorization request, for the token endpoint to check and to
// fill the ID token.
struct Pending {
  std::string challenge;
  std::string redirect_uri;
  std::string nonce;
  std::string email;  // the account the code signs in
};

constexpr const char* kAuthorizePath = "/o/oauth2/v2/auth";
constexpr const char* kEmailField = "email";

}  // namespace

struct Issuer::Impl {
  Options options;
  Certificate certificate;
  std::unique_ptr<httplib::Server> server_ptr;
  std::thread thread;
  int port = 0;
  cjose_jwk_t* key = nullptr;
  const std::string kid = "stand-in-key-1";
  // The public key as JSON with use and alg. The key set serves it, and the Hs256WithPublicKey
  // fault uses its bytes as the HMAC key.
  std::string public_jwk;

  mutable std::mutex mu;
  Fault fault = Fault::None;
  std::string error_value = "access_denied";
  std::map<std::string, Pending> codes;
  std::vector<Recorded> authorizations;
  std::vector<Recorded> tokens;

  // Only the TLS certificate and key are freed here; the cjose key is released in ~Issuer.
  ~Impl() {
    if (certificate.cert != nullptr) X509_free(certificate.cert);
    if (certificate.key != nullptr) EVP_PKEY_free(certificate.key);
  }

  std::string url() const {
    return (options.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port);
  }

  Fault current_fault() const {
    std::lock_guard lock(mu);
    return fault;
  }

  json discovery() const {
    // The fault is read once, so the whole document reflects a single setting.
    const Fault f = current_fault();
    const std::string base = url();
    json doc = {
        {"issuer", f == Fault::DocumentIssuerMismatch ? base + "/elsewhere" : base},
        {"authorization_endpoint", base + kAuthorizePath},
        {"token_endpoint", base + "/token"},
        {"userinfo_endpoint", base + "/v1/userinfo"},
        {"jwks_uri", base + "/oauth2/v3/certs"},
        {"response_types_supported", {"code", "token", "id_token"}},
        {"subject_types_supported", {"public"}},
        {"id_token_signing_alg_values_supported", {"RS256"}},
        {"scopes_supported", {"openid", "email", "profile"}},
        {"token_endpoint_auth_methods_supported", {"client_secret_post", "client_secret_basic"}},
        {"claims_supported",
         {"aud", "email", "email_verified", "exp", "iat", "iss", "name", "sub"}},
        {"code_challenge_methods_supported", {"plain", "S256"}},
        {"grant_types_supported", {"authorization_code", "refresh_token"}},
    };
    if (f == Fault::NoTokenEndpoint) doc.erase("token_endpoint");
    // These faults announce the algorithm too, so that only the rule against it stops the token.
    if (f == Fault::AlgNone) doc["id_token_signing_alg_values_supported"].push_back("none");
    if (f == Fault::Hs256WithPublicKey)
      doc["id_token_signing_alg_values_supported"].push_back("HS256");
    return doc;
  }

  // Returns the compact header.payload.signature form, or an empty string if signing or export
  // fails.
  std::string sign_rs256(const std::string& payload, const std::string& kid_value) const {
    cjose_err err{};
    cjose_header_t* header = cjose_header_new(&err);
    cjose_header_set(header, CJOSE_HDR_ALG, CJOSE_HDR_ALG_RS256, &err);
    cjose_header_set(header, CJOSE_HDR_KID, kid_value.c_str(), &err);
    cjose_header_set(header, "typ", "JWT", &err);
    cjose_jws_t* jws = cjose_jws_sign(key, header, reinterpret_cast<const uint8_t*>(payload.data()),
                                      payload.size(), &err);
    const char* compact = nullptr;
    std::string out;
    if (jws != nullptr && cjose_jws_export(jws, &compact, &err)) out = compact;
    if (jws != nullptr) cjose_jws_release(jws);
    cjose_header_release(header);
    return out;
  }

  std::string id_token(const Pending& pending) const {
    const Fault f = current_fault();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    json claims = {
        {"iss", f == Fault::WrongIssuer ? "https://issuer.invalid" : url()},
        {"azp", options.client_id},
        {"aud", f == Fault::WrongAudience ? "another-client" : options.client_id},
        {"sub", subject_for(pending.email)},
        {"email", pending.email},
        {"email_verified", true},
        {"nonce", f == Fault::WrongNonce ? "another-nonce" : pending.nonce},
        {"name", pending.email == options.email ? std::string("Ada Provider")
                                                : pending.email.substr(0, pending.email.find('@'))},
        {"iat", f == Fault::Expired ? now - 3660 : now},
        {"exp", f == Fault::Expired ? now - 60 : now + 3600},
    };
    // Makes aud an array of two and removes azp.
    if (f == Fault::SeveralAudiencesNoAzp) {
      claims.erase("azp");
      claims["aud"] = {options.client_id, "another-client"};
    }
    const std::string payload = claims.dump();
    switch (f) {
      case Fault::AlgNone:
        // An unsigned token keeps the trailing '.' with an empty signature segment.
        return base64url(json{{"alg", "none"}, {"typ", "JWT"}}.dump()) + "." + base64url(payload) +
               ".";
      case Fault::Hs256WithPublicKey: {
        const std::string input =
            base64url(json{{"alg", "HS256"}, {"kid", kid}, {"typ", "JWT"}}.dump()) + "." +
            base64url(payload);
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int mac_len = 0;
        // Signs header.payload with HMAC-SHA256, using the serialized public JWK as the key.
        HMAC(EVP_sha256(), public_jwk.data(), static_cast<int>(public_jwk.size()),
             reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &mac_len);
        return input + "." + base64url(std::string_view(reinterpret_cast<char*>(mac), mac_len));
      }
      case Fault::UnknownKid:
        return sign_rs256(payload, "no-such-key");
      case Fault::BadSignature: {
        std::string token = sign_rs256(payload, kid);
        // Changes the first signature character: 'A' becomes 'B' and anything else becomes 'A', so
        // it always differs.
        const auto sig = token.rfind('.') + 1;
        token[sig] = token[sig] == 'A' ? 'B' : 'A';
        return token;
      }
      default:
        return sign_rs256(payload, kid);
    }
  }

  // The checks of an authorization request, on the way in and again when the page is submitted
  // (its hidden fields are in the person's hands).
  bool acceptable(const Pairs& params, httplib::Response& res) const {
    // Requires the exact client_id, response_type code, S256, some challenge and a loopback
    // redirect. On failure it writes a 400 page into res.
    const auto redirect_uri = find(params, "redirect_uri");
    if (find(params, "client_id") != options.client_id || find(params, "response_type") != "code" ||
        find(params, "code_challenge_method") != "S256" || !find(params, "code_challenge") ||
        !redirect_uri || !loopback_redirect(*redirect_uri)) {
      res.status = 400;
      res.set_content("<html><body>invalid request</body></html>", "text/html");
      return false;
    }
    return true;
  }

  void authorize(const httplib::Request& req, httplib::Response& res) {
    // Logged before validation, so rejected requests also appear in authorization_requests().
    Recorded rec{req.path, "", {}};
    const auto q = req.target.find('?');
    if (q != std::string::npos)
      rec.params = parse_pairs(std::string_view(req.target).substr(q + 1));
    // Copied because rec is moved into the log.
    const Pairs params = rec.params;
    {
      std::lock_guard lock(mu);
      authorizations.push_back(std::move(rec));
    }
    if (!acceptable(params, res)) return;
    if (options.sign_in_page) {
      res.set_content(sign_in_page(params, options.email, ""), "text/html; charset=utf-8");
      return;
    }
    redirect(params, options.email, res);
  }

  // The page's form, posted back with the request's parameters and the chosen address.
  void submit_sign_in(const httplib::Request& req, httplib::Response& res) {
    // Form posts are not logged. The hidden fields carry the original parameters, so acceptable
    // re-checks them.
    const Pairs form = parse_pairs(req.body);
    if (!acceptable(form, res)) return;
    std::string email = find(form, kEmailField).value_or("");
    // Trims spaces and tabs; an all-blank value becomes empty, which plausible_email rejects.
    const auto first = email.find_first_not_of(" \t");
    email = first == std::string::npos
                ? std::string()
                : email.substr(first, email.find_last_not_of(" \t") - first + 1);
    if (!plausible_email(email)) {
      res.status = 400;
      // Shows the page again with a 400, keeping what was typed.
      res.set_content(
          sign_in_page(form, email, "Enter an e-mail address such as name@example.com."),
          "text/html; charset=utf-8");
      return;
    }
    redirect(form, email, res);
  }

  // Every parameter of the request goes back as a hidden field, so a submission is the same
  // request again; all of it is escaped, since it came from a URL anyone can write.
  std::string sign_in_page(const Pairs& params, const std::string& typed,
                           const std::string& error) const {
    std::string hidden;
    for (const auto& [key, value] : params) {
      // Skipped so that each form's own email field is the only one.
      if (key == kEmailField) continue;
      hidden += "<input type=\"hidden\" name=\"" + html_escape(key) + "\" value=\"" +
                html_escape(value) + "\">\n";
    }
    const std::string action = html_escape(kAuthorizePath);
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>Sign in</title></head>\n<body>\n<h1>Sign in</h1>\n"
        "<p>Stand-in for Google's sign-in, for <code>" +
        html_escape(options.client_id) + "</code>.</p>\n";
    if (!error.empty()) page += "<p role=\"alert\">" + html_escape(error) + "</p>\n";
    page += "<form method=\"post\" action=\"" + action + "\">\n" + hidden +
            "<input type=\"hidden\" name=\"" + kEmailField + "\" value=\"" +
            html_escape(options.email) +
            "\">\n<button type=\"submit\" id=\"default-account\">Sign in as " +
            html_escape(options.email) + "</button>\n</form>\n";
    page += "<form method=\"post\" action=\"" + action + "\">\n" + hidden +
            "<label>E-mail <input type=\"email\" name=\"" + kEmailField + "\" value=\"" +
            html_escape(typed) +
            "\" required></label>\n<button type=\"submit\" id=\"typed-account\">Sign in</button>\n"
            "</form>\n</body></html>\n";
    return page;
  }

  // Assumes acceptable() has passed, so redirect_uri and code_challenge exist and are dereferenced
  // unchecked.
  void redirect(const Pairs& params, const std::string& email, httplib::Response& res) {
    const auto redirect_uri = find(params, "redirect_uri");
    std::string state = find(params, "state").value_or("");
    const Fault f = current_fault();
    std::string location = *redirect_uri + "?";
    // No code is minted for an error redirect. error_value is read under mu because
    // set_error_value may run at the same time.
    if (f == Fault::ErrorRedirect) {
      std::lock_guard lock(mu);
      location += "error=" + form_encode(error_value) + "&state=" + form_encode(state);
    } else {
      if (f == Fault::StateCaseSwapped) {
        // Swaps letter case, so "aB3" becomes "Ab3"; other characters stay.
        for (auto& c : state) {
          if (std::islower(static_cast<unsigned char>(c)))
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          else if (std::isupper(static_cast<unsigned char>(c)))
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
      }
      // form_encode turns the '/' of the code into %2F in the Location.
      const std::string code = "4/" + random_hex(16);
      {
        std::lock_guard lock(mu);
        codes[code] = Pending{*find(params, "code_challenge"), *redirect_uri,
                              find(params, "nonce").value_or(""), email};
      }
      location += "state=" + form_encode(state) + "&code=" + form_encode(code) +
                  "&scope=email+profile+openid";
    }
    res.status = 302;
    res.set_header("Location", location);
  }

  void token(const httplib::Request& req, httplib::Response& res) {
    // Logged before any check, so failed exchanges are recorded too.
    Recorded rec{req.path, req.get_header_value("Authorization"), parse_pairs(req.body)};
    const Pairs form = rec.params;
    const std::string authorization = rec.authorization;
    {
      std::lock_guard lock(mu);
      tokens.push_back(std::move(rec));
    }
    const auto fail = [&](int status, const char* error) {
      res.status = status;
      res.set_content(json{{"error", error}}.dump(), "application/json");
    };
    // HTTP Basic with the form-encoded identifier and secret.
    bool client_ok = false;
    // Only the Basic header is read; credentials sent in the form body give 401.
    if (authorization.starts_with("Basic ")) {
      if (auto decoded = base64_decode(std::string_view(authorization).substr(6))) {
        const auto colon = decoded->find(':');
        // The decoded text is split at the first colon and each side is form-decoded, so a secret
        // containing ':' or '&' still matches when encoded.
        client_ok = colon != std::string::npos &&
                    form_decode(decoded->substr(0, colon)) == options.client_id &&
                    form_decode(decoded->substr(colon + 1)) == options.client_secret;
      }
    }
    if (!client_ok) return fail(401, "invalid_client");
    if (find(form, "grant_type") != "authorization_code")
      return fail(400, "unsupported_grant_type");
    Pending pending;
    {
      std::lock_guard lock(mu);
      const auto it = codes.find(find(form, "code").value_or(""));
      // An unknown or already used code gives invalid_grant.
      if (it == codes.end()) return fail(400, "invalid_grant");
      pending = it->second;
      // The code is erased before the later checks, so a failed redirect or verifier check also
      // spends it.
      codes.erase(it);  // a code is good for one exchange
    }
    // Must equal the authorization's redirect_uri exactly.
    if (find(form, "redirect_uri") != pending.redirect_uri) return fail(400, "invalid_grant");
    const auto verifier = find(form, "code_verifier");
    if (!verifier || s256(*verifier) != pending.challenge) return fail(400, "invalid_grant");

    json reply = {{"access_token", "ya29.stand-in-" + random_hex(8)},
                  {"expires_in", 3599},
                  {"scope", "openid https://www.googleapis.com/auth/userinfo.email"},
                  {"token_type", "Bearer"}};
    // The fault is read again here and once more inside id_token.
    if (current_fault() != Fault::NoIdToken) reply["id_token"] = id_token(pending);
    res.set_content(reply.dump(), "application/json");
  }
};

Issuer::Issuer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  cjose_err err{};
  static const uint8_t kExponent[] = {0x01, 0x00, 0x01};
  // A 2048-bit RSA key made for this run; setting the kid lets a token header match the key set.
  impl_->key = cjose_jwk_create_RSA_random(2048, kExponent, sizeof kExponent, &err);
  if (impl_->key == nullptr) throw std::runtime_error("stand-in issuer: no RSA key");
  cjose_jwk_set_kid(impl_->key, impl_->kid.data(), impl_->kid.size(), &err);
  char* pub = cjose_jwk_to_json(impl_->key, false, &err);
  json jwk = json::parse(pub);
  std::free(pub);
  jwk["use"] = "sig";
  jwk["alg"] = "RS256";
  impl_->public_jwk = jwk.dump();

  if (impl_->options.tls) {
    impl_->certificate = make_certificate();
    impl_->server_ptr =
        std::make_unique<httplib::SSLServer>(impl_->certificate.cert, impl_->certificate.key);
  } else {
    impl_->server_ptr = std::make_unique<httplib::Server>();
  }
  auto& server = *impl_->server_ptr;
  server.set_tcp_nodelay(true);
  // The raw pointer stays valid because ~Issuer joins the listening thread before impl_ is
  // destroyed.
  Impl* impl = impl_.get();
  server.Get("/.well-known/openid-configuration",
             [impl](const httplib::Request&, httplib::Response& res) {
               res.set_content(impl->discovery().dump(), "application/json");
             });
  server.Get("/oauth2/v3/certs", [impl](const httplib::Request&, httplib::Response& res) {
    res.set_content(json{{"keys", json::array({json::parse(impl->public_jwk)})}}.dump(),
                    "application/json");
  });
  server.Get(kAuthorizePath, [impl](const httplib::Request& req, httplib::Response& res) {
    impl->authorize(req, res);
  });
  // Without sign_in_page, the authorization path has no POST handler.
  if (impl_->options.sign_in_page) {
    server.Post(kAuthorizePath, [impl](const httplib::Request& req, httplib::Response& res) {
      impl->submit_sign_in(req, res);
    });
  }
  server.Post("/token", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->token(req, res);
  });

  if (impl_->options.port == 0) {
    impl_->port = server.bind_to_any_port("127.0.0.1");
  } else {
    // A fixed port that cannot be bound becomes -1, which the check below turns into an exception.
    impl_->port = server.bind_to_port("127.0.0.1", impl_->options.port) ? impl_->options.port : -1;
  }
  if (impl_->port <= 0) throw std::runtime_error("stand-in issuer: cannot listen");
  impl_->thread = test_support::listen_in_background(server);
}

// The key is released only after the thread ends, since handlers sign with it.
Issuer::~Issuer() {
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  cjose_jwk_release(impl_->key);
}

std::string Issuer::url() const {
  return impl_->url();
}
std::string Issuer::certificate_pem() const {
  return impl_->certificate.pem;
}
int Issuer::port() const {
  return impl_->port;
}
const Options& Issuer::options() const {
  return impl_->options;
}

void Issuer::set_fault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->fault = fault;
}

void Issuer::set_error_value(std::string error) {
  std::lock_guard lock(impl_->mu);
  impl_->error_value = std::move(error);
}

std::vector<Recorded> Issuer::authorization_requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->authorizations;
}

std::vector<Recorded> Issuer::token_requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tokens;
}

void Issuer::wait() {
  // After wait() the thread is no longer joinable, so the destructor skips the join.
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Issuer::stop() {
  // Ends the listen loop, which lets wait() or the destructor's join return.
  impl_->server_ptr->stop();
}

}  // namespace testing_issuer
