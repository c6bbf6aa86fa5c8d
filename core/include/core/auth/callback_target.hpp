#pragma once
// What one request on the sign-in's loopback listener means. Kept free of std::expected and of
// the rest of the module so that the fuzzer (clang) can build it on its own.
#include <string>
#include <string_view>
#include <variant>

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

}  // namespace core::auth
