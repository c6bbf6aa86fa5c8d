// Fuzzes the reading of redirect requests: the request line's target, and the target's outcome.
// Any bytes must give an outcome without crashing, every text in it must be valid UTF-8, and
// values written by a form encoder must read back as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "core/auth/callback_target.hpp"
#include "core/auth/whatwg_url.hpp"
#include "core/base/text.hpp"

namespace {

bool valid_utf8(std::string_view s) {
  return core::text::lossy_utf8(s) == s;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using core::auth::CallbackOutcome;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The listener takes targets only from lines that are UTF-8; a target is one whole field.
  if (core::text::is_valid_utf8(input)) {
    const auto target = core::auth::request_target(input);
    check(target.empty() || (target.data() >= input.data() &&
                             target.data() + target.size() <= input.data() + input.size()));
    check(core::auth::request_target(target).empty());
    check(target.find_first_of(" \t\r\n") == std::string_view::npos);
  }

  const auto outcome = core::auth::parse_callback_target(input);
  if (const auto* code = std::get_if<CallbackOutcome::Code>(&outcome.value)) {
    check(valid_utf8(code->code) && valid_utf8(code->state));
  } else if (const auto* error = std::get_if<CallbackOutcome::ProviderError>(&outcome.value)) {
    check(valid_utf8(error->error));
  }

  // Round trip: the input split in two, encoded as a browser would send it.
  const auto cut = input.find('\0');
  const std::string_view a = input.substr(0, cut);
  const std::string_view b =
      cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);
  const std::string target = "/cb?code=" + core::auth::url::serialize_urlencoded(a) +
                             "&state=" + core::auth::url::serialize_urlencoded(b);
  const auto round = core::auth::parse_callback_target(target);
  const auto* code = std::get_if<CallbackOutcome::Code>(&round.value);
  check(code != nullptr);
  check(code->code == core::text::lossy_utf8(a));
  check(code->state == core::text::lossy_utf8(b));
  return 0;
}
