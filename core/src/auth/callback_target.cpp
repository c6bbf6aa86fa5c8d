// Reading the browser's redirect: the request target is resolved the way a browser resolves a
// URL, and its query read as application/x-www-form-urlencoded pairs.
#include "core/auth/callback_target.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/auth/whatwg_url.hpp"
#include "core/base/text.hpp"

namespace core::auth {
namespace {

// Decodes one scalar value of valid UTF-8 at `i`, moving past it; none on malformed input.
std::optional<std::uint32_t> next_scalar(std::string_view s, std::size_t& i) {
  const core::text::Decoded d = core::text::decode_utf8(s, i);
  if (!d.valid) return std::nullopt;
  i += d.length;
  return d.code;
}

}  // namespace

std::string_view request_target(std::string_view line) {
  int field = 0;
  std::size_t start = 0;
  bool in_field = false;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t at = i;
    const auto cp = next_scalar(line, i);
    if (!cp) ++i;
    const bool space = cp && core::text::is_white_space(*cp);
    if (!space && !in_field) {
      in_field = true;
      start = at;
    } else if (space && in_field) {
      in_field = false;
      if (++field == 2) return line.substr(start, at - start);
    }
  }
  if (in_field && ++field == 2) return line.substr(start);
  return {};
}

CallbackOutcome parse_callback_target(std::string_view target) {
  if (target.substr(0, target.find('?')) == "/favicon.ico") return {CallbackOutcome::Ignore{}};
  url::Resolved resolved;
  if (!url::resolve_against_loopback(target, resolved)) return {CallbackOutcome::Ignore{}};

  std::optional<std::string> code, state, error;
  for (auto& [name, value] : url::parse_urlencoded(resolved.query)) {
    if (name == "code") {
      code = std::move(value);
    } else if (name == "state") {
      state = std::move(value);
    } else if (name == "error") {
      error = std::move(value);
    }
  }
  if (error) return {CallbackOutcome::ProviderError{std::move(*error)}};
  if (code && state) return {CallbackOutcome::Code{std::move(*code), std::move(*state)}};
  return {CallbackOutcome::Ignore{}};
}

}  // namespace core::auth
