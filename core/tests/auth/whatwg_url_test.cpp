/*
 * Tests cover the URL helpers in three parts: serialize_urlencoded writes form encoding,
 * basic_parse fills a Resolved with scheme, host, query flag and query text, and parse_urlencoded
 * splits a query into ordered pairs. basic_parse returns nullptr on success or a fixed reason
 * string on failure. Its second argument lets relative input resolve against a loopback http base
 * instead of failing. Hosts come out canonical: IPv4 in dotted decimal, IPv6 compressed in
 * brackets, and domains lowercased with non-ASCII labels in xn-- form.
 */
#include "core/auth/whatwg_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using core::auth::url::basic_parse;
using core::auth::url::Resolved;
using core::auth::url::serialize_urlencoded;

TEST(SerializeUrlencoded, EncodesLikeABrowserForm) {
  EXPECT_EQ(serialize_urlencoded("openid openid email profile"), "openid+openid+email+profile");
  EXPECT_EQ(serialize_urlencoded("http://127.0.0.1:5000"), "http%3A%2F%2F127.0.0.1%3A5000");
  // Letters, digits and "*-._" pass through, while "~", "+", "&" and "=" are escaped. Each
  // non-ASCII byte is percent-encoded on its own.
  EXPECT_EQ(serialize_urlencoded("aZ09*-._~+&=\xC3\xA9"), "aZ09*-._%7E%2B%26%3D%C3%A9");
}

TEST(BasicParse, LoopbackHostsSerialiseCanonically) {
  struct Case {
    std::string_view input;
    std::string_view host;
  };
  const Case cases[] = {{"http://127.1:80/", "127.0.0.1"},
                        {"http://0x7f.0.0.1/", "127.0.0.1"},
                        {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
                        {"http://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]"},
                        {"http://LocalHost:9/", "localhost"},
                        {"http://A_B/", "a_b"},
                        {"http://XN--9CA.Example/", "xn--9ca.example"},
                        {"http://\xC3\x89.example/", "xn--9ca.example"},
                        {"http://stra\xC3\x9F"
                         "e/",
                         "xn--strae-oqa"},
                        {"http://\xEF\xBC\xA5x\xE3\x80\x82"
                         "com/",
                         "ex.com"},
                        // Mapped first, then read as an IPv4 address.
                        {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", "127.0.0.1"},
                        {"https://accounts.google.com", "accounts.google.com"}};
  // Short and hex IPv4 forms such as "127.1" and "0x7f.0.0.1" widen to four decimal parts. The
  // port never appears in host.
  for (const auto& c : cases) {
    Resolved r;
    ASSERT_EQ(basic_parse(c.input, false, r), nullptr) << c.input;
    EXPECT_EQ(r.host, c.host) << c.input;
  }
  Resolved r;
  // Without a loopback base, input holding only a path has nothing to resolve against.
  EXPECT_STREQ(basic_parse("/relative", false, r), "relative URL without a base");
}

struct ParseCase {
  std::string_view input;
  bool relative_to_loopback;
  std::string_view scheme;
  std::string_view host;
  bool has_query;
  std::string_view query;
};

TEST(BasicParse, ReadsSchemeHostAndQuery) {
  // The fragment is dropped even when it contains "?". "a?" gives a present but empty query.
  // Leading and trailing blanks are trimmed, and tabs and newlines inside are removed. Userinfo
  // and port stay out of host, and backslashes count as slashes for http and https. With a
  // loopback base, "cb?x" and "http:cb?x" get host 127.0.0.1. For file, localhost gives an empty
  // host. Non-special schemes keep host case and escapes, and treat backslashes as path text.
  const ParseCase cases[] = {
      {"HTTP://a/p?x=1#f?y", false, "http", "a", true, "x=1"},
      {"http://a/p#f?y", false, "http", "a", false, ""},
      {"http://a?", false, "http", "a", true, ""},
      {" \t http://a/\n?x\r=1 ", false, "http", "a", true, "x=1"},
      {"http://u:p@a:8080/", false, "http", "a", false, ""},
      {"https:\\\\\\a\\p", false, "https", "a", false, ""},
      {"https:a", true, "https", "a", false, ""},
      {"cb?x", true, "http", "127.0.0.1", true, "x"},
      {"http:cb?x", true, "http", "127.0.0.1", true, "x"},
      {"//h.example/?x", true, "http", "h.example", true, "x"},
      {"file://localhost/x", false, "file", "", false, ""},
      {"file://C:/x", false, "file", "", false, ""},
      {"file://Host/x", false, "file", "host", false, ""},
      {"file:/x", false, "file", "", false, ""},
      {"foo://H%41/x?q#f", false, "foo", "H%41", true, "q"},
      {"foo:/x?q", false, "foo", "", true, "q"},
      {"foo:\\\\h/", false, "foo", "", false, ""},
  };
  for (const auto& c : cases) {
    Resolved r;
    ASSERT_EQ(basic_parse(c.input, c.relative_to_loopback, r), nullptr) << c.input;
    EXPECT_EQ(r.scheme, c.scheme) << c.input;
    EXPECT_EQ(r.host, c.host) << c.input;
    EXPECT_EQ(r.has_query, c.has_query) << c.input;
    EXPECT_EQ(r.query, c.query) << c.input;
  }
}

TEST(BasicParse, FailsWithTheReason) {
  struct Case {
    std::string_view input;
    std::string_view reason;
  };
  // The IPv4 cases refuse a part above 255, five parts, and a single number of 0x100000000, which
  // is 2^32 and one more than 32 bits can hold. The port cases refuse a value above 65535 and a
  // non-digit.
  const Case cases[] = {
      {"cb", "relative URL without a base"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[::1::2]/", "invalid IPv6 address"},
      {"http://[::1.2.3.256]/", "invalid IPv6 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://a:65536/", "invalid port number"},
      {"http://a:8x/", "invalid port number"},
      {"http://user@/", "empty host"},
      {"http://:80/", "empty host"},
      {"https:///", "empty host"},
      {"http://a%00b/", "invalid domain character"},
      {"http://a b/", "invalid domain character"},
      {"foo://a<b/", "invalid domain character"},
      {"http://%FF/", "invalid international domain name"},
      {"http://xn--/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    Resolved r;
    const char* reason = basic_parse(c.input, false, r);
    ASSERT_NE(reason, nullptr) << c.input;
    EXPECT_EQ(std::string_view(reason), c.reason) << c.input;
  }
}

TEST(ParseUrlencoded, DecodesPairsInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Empty segments from "&&" are skipped and "+" becomes a space. The invalid escape "%zz" stays
  // as literal text. A name without "=" gets an empty value, an "=" at the start gives an empty
  // name, and repeated names keep their order.
  EXPECT_EQ(core::auth::url::parse_urlencoded("a=1&&b=x+y%2B&a=%zz&c&=v&d=%C3%A9%FF"),
            (Pairs{{"a", "1"},
                   {"b", "x y+"},
                   {"a", "%zz"},
                   {"c", ""},
                   {"", "v"},
                   {"d", "\xC3\xA9\xEF\xBF\xBD"}}));
  // Empty input gives no pairs at all, not one empty pair.
  EXPECT_EQ(core::auth::url::parse_urlencoded(""), Pairs{});
}

}  // namespace
