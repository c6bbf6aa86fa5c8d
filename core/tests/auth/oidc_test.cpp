// The OpenID Connect pieces on their own: the request texts and the ID-token rules that the
// stand-in issuer does not reach.
#include "core/auth/oidc.hpp"

#include <cjose/cjose.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/base/base64.hpp"

namespace {

namespace oidc = core::auth::oidc;
using nlohmann::json;
using testing::HasSubstr;

// The expected text fixes the order in which authorization_url appends its keys and shows form
// encoding at work: "/" in the state becomes %2F and "+" in the nonce becomes %2B. The challenge's
// "-" and "_" pass unchanged, and the spaces of the scope are written as "+".
TEST(AuthorizationUrl, HasTheKeysInOrderWithFormEncodedValues) {
  oidc::Client client;
  client.metadata.authorization_endpoint = "https://accounts.example/o/auth";
  client.client_id = "123-abc.apps.example";
  client.redirect_url = "http://127.0.0.1:50123";
  EXPECT_EQ(oidc::authorization_url(client, "chal-LENGE_", "st/ate", "no+nce"),
            "https://accounts.example/o/auth?response_type=code&client_id=123-abc.apps.example"
            "&state=st%2Fate&code_challenge=chal-LENGE_&code_challenge_method=S256"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A50123&scope=openid+openid+email+profile"
            "&nonce=no%2Bnce");
  // An endpoint that already has a query keeps it.
  client.metadata.authorization_endpoint = "https://accounts.example/auth?hd=example.com";
  // Only the start is compared. When the endpoint already carries "?hd=example.com", the first
  // added pair must follow an "&" rather than a second "?".
  EXPECT_THAT(
      oidc::authorization_url(client, "c", "s", "n"),
      testing::StartsWith("https://accounts.example/auth?hd=example.com&response_type=code&"));
}

// basic_authorization form-encodes the identifier and the secret before joining them with ":" and
// applying standard Base64. A ":" inside the identifier therefore cannot be read as the separator.
// The second case has nothing to escape, so "id:secret" is encoded as it stands.
TEST(BasicAuthorization, EncodesIdentifierAndSecretBeforeBase64) {
  // "a%3Ab:p+w%26%25" in Base64.
  EXPECT_EQ(oidc::basic_authorization("a:b", "p w&%"), "Basic YSUzQWI6cCt3JTI2JTI1");
  EXPECT_EQ(oidc::basic_authorization("id", "secret"), "Basic aWQ6c2VjcmV0");
}

TEST(Pkce, S256AndTheRandomValuesHaveTheirForm) {
  // RFC 7636, appendix B.
  EXPECT_EQ(oidc::s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // new_pkce and random_token return values that are tested for truth before use. 43 unpadded
  // Base64url characters carry 32 bytes (43 * 6 = 258 bits, of which 2 bits are unused). The
  // challenge must be reproducible from the verifier alone.
  const auto pkce = oidc::new_pkce();
  ASSERT_TRUE(pkce);
  EXPECT_THAT(pkce->verifier, testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_EQ(pkce->challenge, oidc::s256_challenge(pkce->verifier));
  // 16 bytes are 128 bits, and ceil(128 / 6) = 22 Base64url characters without padding. Two calls
  // giving different text shows that the bytes are drawn anew on each call.
  const auto state = oidc::random_token(16);
  ASSERT_TRUE(state);
  EXPECT_THAT(*state, testing::MatchesRegex("[A-Za-z0-9_-]{22}"));
  EXPECT_NE(*state, *oidc::random_token(16));
}

// Each row is checked three ways. The standard form keeps "=" padding and the "+/" alphabet, the
// URL form drops padding and uses "-_", and decode_url must give back the exact original bytes.
TEST(Base64, EncodesWithEitherAlphabet) {
  struct Case {
    std::string_view bytes, standard, url;
  };
  // The row of two zero bytes is built with an explicit length, because a plain literal would end
  // at the first NUL and give an empty view.
  const Case cases[] = {
      {"", "", ""},
      {"h", "aA==", "aA"},
      {"hi", "aGk=", "aGk"},
      {"hi!", "aGkh", "aGkh"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string_view("\0\0", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::base64::encode(c.bytes), c.standard);
    EXPECT_EQ(core::base64::encode_url(c.bytes), c.url);
    EXPECT_EQ(core::base64::decode_url(c.url), c.bytes) << c.url;
  }
}

// decode_url accepts only the unpadded URL alphabet, and only text whose unused low bits are zero,
// so each byte string has a single accepted spelling. For example, "aGk" decodes to "hi", while
// "aGl" differs only in bits that never reach a whole byte and is refused. A lone "a" holds 6
// bits, which is less than one byte.
TEST(Base64Url, DecodesOnlyCanonicalUnpaddedText) {
  EXPECT_EQ(core::base64::decode_url("aGk"), "hi");
  EXPECT_EQ(core::base64::decode_url("-_8"), "\xfb\xff");
  for (std::string_view bad : {
           "aGk=",   // padding
           "aGl",    // stray low bits
           "aB",     // stray low bits, one byte
           "a+k",    // standard alphabet
           "a/k",    // standard alphabet
           "a",      // no whole byte
           " aGk",   // white space, which OpenSSL's decoder would skip
           "aGk\n",  // likewise
           "aG=k",   // padding inside
           "aG.k",   // not in any alphabet
       }) {
    EXPECT_EQ(core::base64::decode_url(bad), std::nullopt) << bad;
  }
}

TEST(IssuerUrl, HttpsOrLoopbackHttpOnly) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://accounts.google.com", true}, {"http://127.0.0.1:18081", true},
      {"http://[::1]:8080", true},           {"http://localhost:9", true},
      {"http://accounts.google.com", false}, {"http://127.0.0.1.example.com", false},
      {"http://localhost.example", false},   {"ftp://accounts.google.com", false},
      {"accounts.google.com", false},        {"https://", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(oidc::check_issuer_url(c.url).has_value(), c.accepted) << c.url;
}

// Signs claims the way an issuer would, with a key of its own.
class IdTokenTest : public testing::Test {
 public:
  // Each test gets a fresh 2048-bit RSA key with exponent 65537 and kid "k1". Only its public half
  // is published, as a one-key JWKS in the client metadata. Tokens from sign() therefore verify
  // against client_ unless a case changes one side.
  IdTokenTest() {
    cjose_err err{};
    static const uint8_t e[] = {1, 0, 1};
    key_ = cjose_jwk_create_RSA_random(2048, e, sizeof e, &err);
    // 2 is the byte length of "k1".
    cjose_jwk_set_kid(key_, "k1", 2, &err);
    char* pub = cjose_jwk_to_json(key_, false, &err);
    client_.metadata.jwks = json{{"keys", json::array({json::parse(pub)})}}.dump();
    std::free(pub);
    client_.metadata.issuer = "https://issuer.example";
    // RS256 is the only algorithm announced, which is why a token signed with RS512 below is
    // refused.
    client_.metadata.signing_algs = {"RS256"};
    client_.client_id = "client-1";
  }
  ~IdTokenTest() override { cjose_jwk_release(key_); }

  // These claims pass every rule at kNow: issued 10 s before it, expiring 3600 s after it,
  // carrying the nonce that verify() expects, and with an audience equal to client_id.
  json claims() const {
    return {{"iss", "https://issuer.example"},
            {"aud", "client-1"},
            {"sub", "1"},
            {"nonce", "n-1"},
            {"iat", kNow - 10},
            {"exp", kNow + 3600}};
  }

  // A null kid leaves the kid out of the header. alg may name an algorithm the client never
  // announced, so refusals based on the algorithm can be provoked.
  std::string sign(const json& c, const char* alg = "RS256", const char* kid = "k1") const {
    cjose_err err{};
    cjose_header_t* header = cjose_header_new(&err);
    cjose_header_set(header, CJOSE_HDR_ALG, alg, &err);
    if (kid != nullptr) cjose_header_set(header, CJOSE_HDR_KID, kid, &err);
    const std::string payload = c.dump();
    cjose_jws_t* jws = cjose_jws_sign(
        key_, header, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &err);
    const char* compact = nullptr;
    cjose_jws_export(jws, &compact, &err);
    std::string out = compact;
    cjose_jws_release(jws);
    cjose_header_release(header);
    return out;
  }

  // The clock is pinned to kNow and the expected nonce to "n-1", so the expiry checks do not
  // depend on the real time.
  core::auth::oidc::Result<void> verify(const std::string& token) const {
    return oidc::verify_id_token(token, client_, "n-1",
                                 std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
  }

  static constexpr long kNow = 1796371200;
  cjose_jwk_t* key_ = nullptr;
  oidc::Client client_;
};

TEST_F(IdTokenTest, AcceptsAWellFormedToken) {
  EXPECT_TRUE(verify(sign(claims())));
  // No kid: any fitting key of the set may have signed it.
  EXPECT_TRUE(verify(sign(claims(), "RS256", nullptr)));
  // Several audiences are fine with the client as the authorized party.
  auto c = claims();
  // aud becomes an array that includes another audience. The token is still accepted, because azp
  // names this client.
  c["aud"] = {"other", "client-1"};
  c["azp"] = "client-1";
  EXPECT_TRUE(verify(sign(c)));
}

// Every case must make verify fail with an error containing its reason. The `with` helper starts
// from the valid claims, applies one change and signs the result, so each case breaks exactly one
// rule.
TEST_F(IdTokenTest, RefusesTokensThatBreakARule) {
  struct Case {
    const char* name;
    std::function<std::string(IdTokenTest&)> token;
    const char* reason;
  };
  const auto with = [](const std::function<void(json&)>& change) {
    return [change](IdTokenTest& t) {
      auto c = t.claims();
      change(c);
      return t.sign(c);
    };
  };
  const Case cases[] = {
      {"expiring right now", with([](json& c) { c["exp"] = kNow; }), "the token has expired"},
      {"no expiry", with([](json& c) { c.erase("exp"); }), "no expiry"},
      {"no nonce", with([](json& c) { c.erase("nonce"); }), "no nonce"},
      {"azp of another client", with([](json& c) { c["azp"] = "other"; }),
       "the authorized party is not the client"},
      {"audience list without the client", with([](json& c) {
         c["aud"] = {"a", "b"};
       }),
       "the audience does not include the client"},
      {"no audience", with([](json& c) { c.erase("aud"); }), "no audience"},
      {"issuer differing in case", with([](json& c) { c["iss"] = "https://Issuer.example"; }),
       "issuer mismatch"},
      {"algorithm not announced", [](IdTokenTest& t) { return t.sign(t.claims(), "RS512"); },
       "algorithm RS512 is not announced"},
      {"claims swapped after signing",
       [](IdTokenTest& t) {
         // The header and signature of a good token are kept, and only the payload is replaced by
         // one whose audience has a trailing space. Only the signature check can tell the two
         // apart.
         const std::string good = t.sign(t.claims());
         auto c = t.claims();
         c["aud"] = "client-1 ";
         const std::string forged = core::base64::encode_url(c.dump());
         // find('.') + 1 keeps the header and its dot, and rfind('.') keeps the dot and the
         // signature, so the forged payload sits in the middle.
         return good.substr(0, good.find('.') + 1) + forged + good.substr(good.rfind('.'));
       },
       "signature verification failed"},
      {"two parts", [](IdTokenTest&) { return std::string("e30.e30"); }, "not a compact JWS"},
      {"header not JSON", [](IdTokenTest&) { return std::string("bm90.e30.AA"); }, "JWS header"},
  };
  for (const auto& c : cases) {
    const auto result = verify(c.token(*this));
    ASSERT_FALSE(result) << c.name;
    EXPECT_THAT(result.error(), HasSubstr(c.reason)) << c.name;
  }
}

// The only real key is marked for encryption, and a key with a non-string kty is added under the
// same kid. Both are skipped, so the error names the kid that found no usable key instead of
// reporting a parse failure.
TEST_F(IdTokenTest, KeysOfTheWrongTypeOrUseAreNotTried) {
  auto keys = json::parse(client_.metadata.jwks);
  keys["keys"][0]["use"] = "enc";
  // A malformed key is passed over, not taken as a reason to stop.
  keys["keys"].push_back({{"kty", 5}, {"kid", "k1"}});
  client_.metadata.jwks = keys.dump();
  const auto result = verify(sign(claims()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no key of the issuer matches kid k1");
}

}  // namespace
