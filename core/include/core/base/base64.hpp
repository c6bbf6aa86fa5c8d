#pragma once
// Base64 (RFC 4648) over OpenSSL's block encoder.
#include <optional>
#include <string>
#include <string_view>

namespace core::base64 {

// The standard alphabet, padded with '='.
std::string encode(std::string_view bytes);

// The URL-safe alphabet ('-' and '_'), without padding, as JWS and PKCE write it.
std::string encode_url(std::string_view bytes);

// Strict decoding of unpadded base64url: only the URL-safe alphabet, no padding, no white space,
// and unused low bits zero, so that each text has one decoding. None otherwise.
std::optional<std::string> decode_url(std::string_view text);

}  // namespace core::base64
