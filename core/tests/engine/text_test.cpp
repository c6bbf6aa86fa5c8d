/*
 * Tests two text helpers. utf8_lossy replaces each maximal invalid UTF-8 subpart with one U+FFFD,
 * and passes valid sequences and NUL bytes through unchanged. trim_white_space strips characters
 * with the Unicode White_Space property from both ends only.
 */
#include "engine/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using core::engine::text::trim_white_space;
using core::engine::text::utf8_lossy;

// A lead byte with too few continuation bytes gives one replacement and keeps the byte after it.
// Each stray continuation byte gets its own replacement.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong lead bytes are never valid
      {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},            // overlong three-byte form
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98", "\uFFFD"},                        // cut short at the end: one replacement
      {"\xF0\x9F\x98"
       "A",
       "\uFFFD"
       "A"},
      {"\xE2\x82"
       "\xE2\x82\xAC",
       "\uFFFD\xE2\x82\xAC"},
      {"\x80\x80", "\uFFFD\uFFFD"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  // The input is streamed as the failure label.
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

// Inner spaces stay, as in "x y". Zero-width space and the byte order mark are not White_Space, so
// they are kept. An input made only of white space trims to empty.
TEST(TrimWhiteSpace, StripsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  x  ", "x"},
      {"\t\n\v\f\r x y \r\n", "x y"},
      {"\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000x\u3000", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not White_Space
      {"\uFEFFx", "\uFEFFx"},
      {" \u00A0 ", ""},
      {"", ""},
      {"\uFFFD", "\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
