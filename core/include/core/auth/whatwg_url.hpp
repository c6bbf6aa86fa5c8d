#pragma once
// The pieces of the WHATWG URL Standard that the sign-in reads addresses with: the basic URL
// parser, as far as a redirect's request target or an issuer address reaches (scheme,
// authority with host and port validation, query), and application/x-www-form-urlencoded.
// Kept free of std::expected so that the fuzzer (clang) can build it on its own.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::auth::url {

// What the sign-in needs of a parsed URL.
struct Resolved {
  std::string scheme;  // lower case
  std::string host;    // serialised (ASCII domain, IPv4 dotted, "[v6]"); empty when it has none
  bool has_query = false;
  std::string query;  // without the leading '?', before percent-decoding
};

// The basic URL parser, either against the base "http://127.0.0.1/" or without a base (any
// text, decoded as UTF-8 with replacement). Returns nullptr on success, otherwise the reason it
// failed.
const char* basic_parse(std::string_view input, bool relative_to_loopback, Resolved& out);

// The basic URL parser against "http://127.0.0.1/"; false when it fails.
bool resolve_against_loopback(std::string_view input, Resolved& out);

// The application/x-www-form-urlencoded parser: pairs in order, names and values decoded.
std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view input);

// The application/x-www-form-urlencoded serializer's encoding of one name or value.
std::string serialize_urlencoded(std::string_view value);

// Percent-decode: a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view input);

}  // namespace core::auth::url
