#pragma once
// Checks ID tokens the way a backend must before it opens a session: RS256 signature by a key
// of the issuer's published key set, the issuer, the audience and the expiry.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace testing_stack {

struct IdClaims {
  std::string subject;
  std::string email;  // empty when the token carries none
};

class IdTokenCheck {
 public:
  IdTokenCheck(std::string issuer_url, std::string client_id);

  // The failure text says which check refused the token.
  std::expected<IdClaims, std::string> verify(const std::string& token, std::int64_t now_unix);

 private:
  // The issuer's key set (JWKS text), fetched through its discovery document.
  std::expected<std::string, std::string> fetch_keys() const;

  std::string issuer_url_;
  std::string client_id_;
  std::mutex mu_;
  std::optional<std::string> keys_;  // cached; fetched again when a kid is not in it
};

}  // namespace testing_stack
