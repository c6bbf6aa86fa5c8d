#pragma once
// Text helpers for reading outside programs' output.
#include <string>
#include <string_view>

namespace core::engine::text {

// Decodes bytes as UTF-8, putting U+FFFD in place of each invalid sequence (one per maximal
// invalid subpart, as the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);

// Strips the Unicode White_Space characters from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

}  // namespace core::engine::text
