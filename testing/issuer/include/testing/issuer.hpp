#pragma once
// A loopback OpenID Connect issuer for sign-in tests and local runs: discovery, a key set with a
// key made for the run, an authorization endpoint that redirects straight back (or, with
// `sign_in_page`, first shows a page on which a person picks the account), and a token endpoint
// that checks the client, the code, the redirect URI and the PKCE verifier before it hands out an
// RS256 ID token. Faults make it misbehave in one chosen way.
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testing_issuer {

enum class Fault {
  None,
  BadSignature,            // the signature does not match the token
  UnknownKid,              // signed with the key, but naming a kid the key set lacks
  AlgNone,                 // an unsigned token ("none" announced as well)
  Hs256WithPublicKey,      // HMAC keyed with the public key ("HS256" announced as well)
  WrongIssuer,             // iss of another issuer
  WrongAudience,           // aud of another client
  SeveralAudiencesNoAzp,   // aud [client, other] without azp
  Expired,                 // exp in the past
  WrongNonce,              // nonce other than the one sent
  NoIdToken,               // a token response without id_token
  ErrorRedirect,           // the authorization endpoint redirects with error=access_denied
  StateCaseSwapped,        // the redirect carries the state with its letter case swapped
  DocumentIssuerMismatch,  // discovery names another issuer
  NoTokenEndpoint,         // discovery names no token endpoint
};

struct Options {
  std::string client_id = "stand-in-client.apps.example";
  std::string client_secret = "stand-in secret:&+";
  int port = 0;  // 0: the system picks
  // Serve https with a self-signed certificate for 127.0.0.1 made for the run.
  bool tls = false;
  // The account of the automatic redirect, and the one the sign-in page offers first.
  std::string email = "provider@example.com";
  // The authorization endpoint answers with a page: "Sign in as <email>" or an e-mail address
  // typed in. Submitting it checks the request again and redirects with a code for that address.
  bool sign_in_page = false;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Recorded {
  std::string path;
  std::string authorization;  // the Authorization header, if any
  Pairs params;               // query or form pairs, decoded, in order
};

class Issuer {
 public:
  explicit Issuer(Options options = {});
  ~Issuer();
  Issuer(const Issuer&) = delete;
  Issuer& operator=(const Issuer&) = delete;

  // "http://127.0.0.1:PORT" ("https" with tls), which is also the issuer identifier.
  std::string url() const;
  // The PEM certificate of the tls mode (empty otherwise), for a client to trust.
  std::string certificate_pem() const;
  int port() const;
  const Options& options() const;

  void set_fault(Fault fault);
  void set_error_value(std::string error);  // the error of Fault::ErrorRedirect

  std::vector<Recorded> authorization_requests() const;
  std::vector<Recorded> token_requests() const;

  // Blocks until stop() (for the stand-alone program).
  void wait();
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_issuer
