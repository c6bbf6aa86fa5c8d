#pragma once
// UTF-8 helpers for bytes from outside: program output, paths, the environment, request lines.
#include <cstddef>
#include <string>
#include <string_view>

namespace core::text {

// One step of decoding by the well-formed byte sequences of the Unicode standard. For an
// invalid sequence `length` covers its longest well-formed start (at least one byte), which
// is what one replacement character stands for.
struct Decoded {
  char32_t code = 0;
  std::size_t length = 0;
  bool valid = false;
};
Decoded decode_utf8(std::string_view bytes, std::size_t at);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Unicode White_Space.
bool is_white_space(char32_t c);

// The text without White_Space at both ends, or at its end only. Invalid bytes count as
// content, never as white space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);

// Outside text made safe for one log or error line: control characters (C0, DEL, C1), line
// and paragraph separators and invalid bytes are written as escapes (\n, \r, \t, \xNN,
// \u{NNNN}), so a peer's text can neither end the line nor steer the terminal.
std::string escape_control(std::string_view bytes);
// The same but for tabs, which stay as they are: a tab can neither end a line nor steer the
// terminal, and indented output (a stack trace) keeps its shape.
std::string escape_control_but_tab(std::string_view bytes);

// Equal but for the case of ASCII letters, as header names and URL schemes compare; other
// bytes (UTF-8 included) must match exactly, whatever the locale.
bool iequals(std::string_view a, std::string_view b);

}  // namespace core::text
