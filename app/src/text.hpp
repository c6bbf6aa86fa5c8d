#pragma once
// Text helpers for bytes from outside (child output, paths, the environment).
#include <string>
#include <string_view>

namespace app_lib {

// The bytes as UTF-8, each invalid sequence (its longest well-formed start, or one byte)
// replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// `text` (valid UTF-8) without its trailing white space, every Unicode White_Space
// character counted.
std::string_view trim_end_white_space(std::string_view text);

}  // namespace app_lib
