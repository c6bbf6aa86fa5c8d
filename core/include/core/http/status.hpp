#pragma once
// How a status code is written in the failure texts: with its classic reason phrase.
#include <string>
#include <string_view>

namespace core::http {

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_rendering(int code);
// The standard reason phrase of a code, or empty when it has none.
std::string_view reason_phrase(int code);

}  // namespace core::http
