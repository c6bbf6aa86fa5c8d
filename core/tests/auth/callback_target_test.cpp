#include <gtest/gtest.h>
#include "core/text.hpp"

#include <string>
#include <string_view>

#include "core/auth/callback.hpp"

namespace {

using core::auth::CallbackOutcome;
using core::auth::parse_callback_target;
using Ignore = CallbackOutcome::Ignore;
using ProviderError = CallbackOutcome::ProviderError;
using Code = CallbackOutcome::Code;

struct TargetCase {
  std::string_view name;
  std::string_view target;
  CallbackOutcome expected;
  friend void PrintTo(const TargetCase& c, std::ostream* os) { *os << '"' << c.target << '"'; }
};

class ParseCallbackTarget : public testing::TestWithParam<TargetCase> {};

TEST_P(ParseCallbackTarget, Reads) {
  EXPECT_EQ(parse_callback_target(GetParam().target), GetParam().expected)
      << "target: " << GetParam().target;
}

const TargetCase kTargets[] = {
    {"favicon", "/favicon.ico", {Ignore{}}},
    {"favicon_with_query_keys", "/favicon.ico?code=c&state=s", {Ignore{}}},
    {"favicon_other_case_has_no_keys", "/Favicon.ico", {Ignore{}}},
    {"favicon_other_case_is_resolved", "/Favicon.ico?code=c&state=s", {Code{"c", "s"}}},
    {"root_with_code_and_state", "/?code=C&state=S", {Code{"C", "S"}}},
    {"other_path", "/callback?code=C&state=S", {Code{"C", "S"}}},
    {"absolute_url_other_host", "http://example.com/x?code=C&state=S", {Code{"C", "S"}}},
    {"absolute_https_url", "https://example.com:8443?state=S&code=C", {Code{"C", "S"}}},
    {"scheme_relative", "//evil.example/?code=C&state=S", {Code{"C", "S"}}},
    {"backslashes_as_slashes", "/\\host\\p?code=C&state=S", {Code{"C", "S"}}},
    {"relative_path_without_slash", "cb?code=C&state=S", {Code{"C", "S"}}},
    {"query_only", "?code=C&state=S", {Code{"C", "S"}}},
    {"error", "/?error=access_denied&state=S", {ProviderError{"access_denied"}}},
    {"error_wins_over_code", "/?code=C&error=E&state=S", {ProviderError{"E"}}},
    {"error_alone", "/?error=", {ProviderError{""}}},
    {"code_without_state", "/?code=C", {Ignore{}}},
    {"state_without_code", "/?state=S", {Ignore{}}},
    {"root_without_query", "/", {Ignore{}}},
    {"empty_target", "", {Ignore{}}},
    {"last_value_counts", "/?code=A&state=S&code=B", {Code{"B", "S"}}},
    {"percent_and_plus", "/?code=a%2Fb+c&state=S", {Code{"a/b c", "S"}}},
    {"encoded_plus_is_plus", "/?code=a%2Bb&state=S", {Code{"a+b", "S"}}},
    {"key_without_equals_is_empty", "/?code&state", {Code{"", ""}}},
    {"empty_pairs_skipped", "/?&&code=C&&state=S&", {Code{"C", "S"}}},
    {"value_keeps_later_equals", "/?code=a=b&state=S", {Code{"a=b", "S"}}},
    {"keys_are_case_sensitive", "/?Code=C&STATE=S", {Ignore{}}},
    {"encoded_key_name", "/?c%6Fde=C&state=S", {Code{"C", "S"}}},
    {"broken_escape_stays", "/?code=%zz%4&state=S", {Code{"%zz%4", "S"}}},
    {"invalid_utf8_escape_replaced",
     "/?code=%FF%C3&state=S",
     {Code{"\xEF\xBF\xBD\xEF\xBF\xBD", "S"}}},
    {"utf8_escape_decoded", "/?code=%C3%A9&state=S", {Code{"\xC3\xA9", "S"}}},
    {"fragment_is_not_query", "/?code=C#&state=S", {Ignore{}}},
    {"fragment_after_query", "/?code=C&state=S#frag", {Code{"C", "S"}}},
    {"question_mark_inside_fragment", "/#?code=C&state=S", {Ignore{}}},
    {"question_mark_in_query_value", "/?code=C?x&state=S", {Code{"C?x", "S"}}},
    {"non_special_scheme", "foo:bar?code=C&state=S", {Code{"C", "S"}}},
    {"userinfo_before_host", "http://u:p@h/?code=C&state=S", {Code{"C", "S"}}},
    {"ipv6_host", "http://[::1]:80/?code=C&state=S", {Code{"C", "S"}}},
    {"ipv4_shorthand", "http://127.1/?code=C&state=S", {Code{"C", "S"}}},
    {"outer_controls_trimmed", "\x01/?code=C&state=S\x1f", {Code{"C", "S"}}},
    // Targets that do not resolve are ignored whatever their query says.
    {"empty_host", "http:///?code=C&state=S", {Ignore{}}},
    {"https_without_host", "https:?code=C&state=S", {Ignore{}}},
    {"port_not_a_number", "http://h:8x/?code=C&state=S", {Ignore{}}},
    {"port_out_of_range", "http://h:65536/?code=C&state=S", {Ignore{}}},
    {"host_missing_after_userinfo", "http://u@/?code=C&state=S", {Ignore{}}},
    {"forbidden_host_character", "http://a^b/?code=C&state=S", {Ignore{}}},
    {"escaped_forbidden_host_character", "http://a%2Fb/?code=C&state=S", {Ignore{}}},
    {"bad_ipv4", "http://1.2.3.256/?code=C&state=S", {Ignore{}}},
    {"bad_octal_ipv4", "http://1.2.3.08/?code=C&state=S", {Ignore{}}},
    {"unclosed_ipv6", "http://[::1/?code=C&state=S", {Ignore{}}},
    {"bad_ipv6", "http://[1:2:3:4:5:6:7:8:9]/?code=C&state=S", {Ignore{}}},
    {"scheme_relative_empty_host", "//?code=C&state=S", {Ignore{}}},
    {"invalid_utf8_in_host", "http://%FF/?code=C&state=S", {Ignore{}}},
    {"non_special_forbidden_host", "foo://a<b/?code=C&state=S", {Ignore{}}},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseCallbackTarget, testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FormEncode, EncodesLikeABrowserForm) {
  EXPECT_EQ(core::auth::url::form_encode("openid openid email profile"),
            "openid+openid+email+profile");
  EXPECT_EQ(core::auth::url::form_encode("http://127.0.0.1:5000"), "http%3A%2F%2F127.0.0.1%3A5000");
  EXPECT_EQ(core::auth::url::form_encode("aZ09*-._~+&=\xC3\xA9"), "aZ09*-._%7E%2B%26%3D%C3%A9");
}

TEST(UrlParse, LoopbackHostsSerialiseCanonically) {
  struct Case {
    std::string_view input;
    std::string_view host;
  };
  const Case cases[] = {{"http://127.1:80/", "127.0.0.1"},
                        {"http://0x7f.0.0.1/", "127.0.0.1"},
                        {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
                        {"http://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]"},
                        {"http://LocalHost:9/", "localhost"},
                        {"https://accounts.google.com", "accounts.google.com"}};
  for (const auto& c : cases) {
    core::auth::url::Resolved r;
    ASSERT_EQ(core::auth::url::parse(c.input, false, r), nullptr) << c.input;
    EXPECT_EQ(r.host, c.host) << c.input;
  }
  core::auth::url::Resolved r;
  EXPECT_STREQ(core::auth::url::parse("/relative", false, r), "relative URL without a base");
}

}  // namespace

namespace {

TEST(RequestTarget, IsTheSecondFieldBetweenUnicodeSpaces) {
  struct Case {
    std::string_view line;
    std::string_view target;
  };
  const Case cases[] = {
      {"GET /?code=C HTTP/1.1\r\n", "/?code=C"},
      {"GET\t/x\tHTTP/1.1\r\n", "/x"},
      {"  GET   /a  ", "/a"},
      {"GET /a\r\n", "/a"},
      {"GET\xC2\xA0/nbsp HTTP/1.1", "/nbsp"},           // U+00A0 no-break space
      {"GET\xE3\x80\x80/ideographic", "/ideographic"},  // U+3000
      {"GET /a\xE2\x80\x8B"
       "b HTTP/1.1",
       "/a\xE2\x80\x8B"
       "b"},  // U+200B is not white space
      {"GET\r\n", ""},
      {"\r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::auth::request_target(c.line), c.target) << c.line;
}

TEST(Utf8, ValidityFollowsTheEncodingRules) {
  EXPECT_TRUE(core::text::is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  for (std::string_view bad :
       {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    EXPECT_FALSE(core::text::is_valid_utf8(bad));
  }
}

}  // namespace
