#pragma once
// What one request on the sign-in's loopback listener means. Kept free of std::expected and of
// the rest of the module so that the fuzzer (clang) can build it on its own.
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace core::auth {

struct CallbackOutcome {
  // Not a callback: the favicon, a target that does not resolve, or a query without the keys.
  struct Ignore {
    bool operator==(const Ignore&) const = default;
  };
  // The issuer redirected with "error".
  struct ProviderError {
    std::string error;
    bool operator==(const ProviderError&) const = default;
  };
  // The issuer redirected with an authorization code.
  struct Code {
    std::string code;
    std::string state;
    bool operator==(const Code&) const = default;
  };

  std::variant<Ignore, ProviderError, Code> value;

  bool operator==(const CallbackOutcome&) const = default;
};

// The request target of an HTTP request line: its second field, fields being separated by
// Unicode white space (so also tabs and the CR before the LF). Empty with fewer than two fields.
std::string_view request_target(std::string_view line);

// Reads the request target of one redirect request. Pure.
CallbackOutcome parse_callback_target(std::string_view target);

// Pieces of the URL standard that the callback parser is made of, exposed for the other parts of
// the sign-in and for tests.
namespace url {

// Where the query of a resolved URL lies, if it has one.
struct Resolved {
  std::string scheme;  // lower case
  std::string host;    // as parsed (ASCII domain, IPv4 dotted, "[v6]")
  bool has_query = false;
  std::string query;  // without the leading '?', before percent-decoding
};

// The basic URL parser, either against the base "http://127.0.0.1/" or without a base. Returns
// nullptr on success, otherwise the reason it failed.
const char* parse(std::string_view input, bool relative_to_loopback, Resolved& out);

// Resolves `input` (any text, decoded as UTF-8 with replacement) against "http://127.0.0.1/".
// Returns false when the URL standard's basic parser fails.
bool resolve_against_loopback(std::string_view input, Resolved& out);

// application/x-www-form-urlencoded parsing: pairs in order, names and values decoded.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

// application/x-www-form-urlencoded serialising of one name or value.
std::string form_encode(std::string_view value);

// Percent-decodes bytes; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view input);

}  // namespace url

}  // namespace core::auth
