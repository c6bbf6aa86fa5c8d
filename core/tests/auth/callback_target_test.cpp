/*
 * Table-driven tests of parse_callback_target, which turns a request target into a CallbackOutcome
 * holding a code with its state, a provider error or Ignore, and of request_target, which picks
 * the target out of an HTTP request line. The tables fix how a target is resolved as a URL before
 * its query is read: a target that fails to resolve, including a host that the domain mapping
 * refuses, is Ignore whatever its query holds. Both tables run through one parameterized fixture,
 * and each row is named by its name field so a failure names the row.
 */
#include "core/auth/callback_target.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace core::auth {
// Failures show the outcome, not its bytes.
void PrintTo(const CallbackOutcome& o, std::ostream* os) {
  // Strings go through gtest's printer, so control and non-ASCII bytes show escaped; anything that
  // is neither Code nor ProviderError prints as Ignore.
  if (const auto* code = std::get_if<CallbackOutcome::Code>(&o.value)) {
    *os << "Code{" << testing::PrintToString(code->code) << ", "
        << testing::PrintToString(code->state) << "}";
  } else if (const auto* error = std::get_if<CallbackOutcome::ProviderError>(&o.value)) {
    *os << "ProviderError{" << testing::PrintToString(error->error) << "}";
  } else {
    *os << "Ignore";
  }
}
}  // namespace core::auth

namespace {

using core::auth::CallbackOutcome;
using core::auth::parse_callback_target;
using Ignore = CallbackOutcome::Ignore;
using ProviderError = CallbackOutcome::ProviderError;
using Code = CallbackOutcome::Code;

// name becomes the gtest test name through the instantiation lambdas, so it must be unique within
// its table and hold only letters, digits and underscores.
struct TargetCase {
  std::string_view name;
  std::string_view target;
  CallbackOutcome expected;
  // Gives the raw target in quotes as the parameter's description instead of gtest's byte dump of
  // the struct.
  friend void PrintTo(const TargetCase& c, std::ostream* os) { *os << '"' << c.target << '"'; }
};

class ParseCallbackTarget : public testing::TestWithParam<TargetCase> {};

// The comparison relies on CallbackOutcome's equality; the streamed target makes a failure
// readable without the parameter dump.
TEST_P(ParseCallbackTarget, Reads) {
  EXPECT_EQ(parse_callback_target(GetParam().target), GetParam().expected)
      << "target: " << GetParam().target;
}

// The query of the resolved URL decides: only the exact path /favicon.ico is ignored even with
// keys, while any other path or host still gives Code. An error key beats a code, the last
// repeated key wins (code=A then code=B gives B), and Code needs both keys, though either may be
// empty. Values are form-decoded, so + is a space but %2B a plus, and escapes that are not valid
// UTF-8 become U+FFFD. A # ends the query, so "/?code=C#&state=S" loses its state.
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

// Domains are mapped to ASCII as a browser maps them (UTS #46, nontransitional, joiner and bidi
// checks on, STD3, hyphen and DNS length rules off); a domain the mapping refuses does not resolve.
const TargetCase kDomains[] = {
    {"empty_ace_label", "http://xn--/?code=C&state=S", {Ignore{}}},
    {"empty_ace_label_upper_case", "http://XN--/?code=C&state=S", {Ignore{}}},
    {"bad_punycode_in_last_label", "http://a.xn--b/?code=C&state=S", {Ignore{}}},
    {"ace_label_of_ascii_only", "http://xn--abc-/?code=C&state=S", {Ignore{}}},
    // Decodes to "a" and U+2488, a character that is mapped, which a decoded label may not hold.
    {"ace_label_of_a_mapped_character", "http://xn--a-ecp.ru/?code=C&state=S", {Ignore{}}},
    {"soft_hyphen_maps_to_nothing", "http://\xC2\xAD/?code=C&state=S", {Ignore{}}},
    {"escaped_soft_hyphen", "http://%C2%AD/?code=C&state=S", {Ignore{}}},
    {"private_use_character", "http://\xEE\x80\x80/?code=C&state=S", {Ignore{}}},
    {"zero_width_joiner_without_virama",
     "//a\xE2\x80\x8D"
     "b/?code=C&state=S",
     {Ignore{}}},
    {"arabic_indic_digits_first", "//\xD9\xA1\xD9\xA2x/?code=C&state=S", {Ignore{}}},
    {"replacement_character", "http://a\xEF\xBF\xBD/?code=C&state=S", {Ignore{}}},
    {"maps_to_forbidden_character",
     "http://a\xEF\xBC\x9C"
     "b/?code=C&state=S",
     {Ignore{}}},
    // Ordinary hosts still resolve.
    {"loopback_address", "http://127.0.0.1:5000/?code=C&state=S", {Code{"C", "S"}}},
    {"localhost", "http://localhost/?code=C&state=S", {Code{"C", "S"}}},
    {"underscore", "http://a_b/?code=C&state=S", {Code{"C", "S"}}},
    {"hyphens_anywhere_in_ascii", "http://-a--b-.c-/?code=C&state=S", {Code{"C", "S"}}},
    {"long_ascii_label",
     "http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.c/"
     "?code=C&state=S",
     {Code{"C", "S"}}},
    {"empty_labels", "http://a..b./?code=C&state=S", {Code{"C", "S"}}},
    {"unicode_label", "http://\xC3\xA9.example/?code=C&state=S", {Code{"C", "S"}}},
    {"valid_ace_label", "http://xn--9ca.example/?code=C&state=S", {Code{"C", "S"}}},
    {"sharp_s_kept",
     "http://stra\xC3\x9F"
     "e/?code=C&state=S",
     {Code{"C", "S"}}},
    {"soft_hyphen_inside_a_label",
     "http://a\xC2\xAD"
     "b/?code=C&state=S",
     {Code{"C", "S"}}},
    {"ascii_label_beside_unicode_one", "http://a_b.\xC3\xA9/?code=C&state=S", {Code{"C", "S"}}},
};

// A host that is only a soft hyphen maps to nothing and is ignored, yet one between letters is
// dropped and the host resolves. xn--a-ecp.ru decodes to a label holding a mapped character and is
// refused. Test names only need to be unique within a prefix, so the Domains and Table instances
// could share a row name.
INSTANTIATE_TEST_SUITE_P(Domains, ParseCallbackTarget, testing::ValuesIn(kDomains),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Table, ParseCallbackTarget, testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

// Fields are split on Unicode white space, so U+00A0 and U+3000 separate them but U+200B does not.
// The trailing CR LF is not part of the target, and a line with fewer than two fields gives an
// empty target.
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

}  // namespace
