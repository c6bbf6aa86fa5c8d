/*
 * Table-driven checks of the core::text helpers: lossy UTF-8 repair, trimming of Unicode
 * White_Space at one or both ends, UTF-8 validation, escaping of control characters, and
 * ASCII-only case-insensitive comparison. Each test walks a table of inputs and expected outputs.
 */
#include "core/base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using core::text::lossy_utf8;
using core::text::trim_white_space;

// A sequence that starts well but is cut short collapses into one U+FFFD, while bytes that can
// never start or continue a valid sequence give one U+FFFD each, so three such bytes give three. A
// valid sequence right after a cut one stays intact. The NUL row is built with an explicit length
// of 8 so that the NUL byte is really inside the string.
TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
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
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

// Trimming follows the Unicode White_Space property rather than ASCII isspace. Zero-width space
// and the byte order mark are kept because they lack that property, input that is only white space
// trims to empty, and U+FFFD counts as content.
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

// A trailing CR LF is removed as well, so this also strips line endings.
TEST(TrimEndWhiteSpace, KeepsLeadingWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  abc  ", "  abc"},   {"abc\r\n", "abc"},  {"   ", ""},
      {"x\u3000\u00A0", "x"}, {"x\xFF ", "x\xFF"},  // an invalid byte is content
  };
  for (const auto& c : cases) EXPECT_EQ(core::text::trim_end_white_space(c.in), c.out) << c.in;
}

// The empty string is valid. Each bad row is a different ill-formed kind: overlong, surrogate,
// beyond the code point range, truncated at the end, a lone continuation byte, a byte never used
// in UTF-8, and a two-byte prefix.
TEST(IsValidUtf8, RefusesEveryIllFormedSequence) {
  EXPECT_TRUE(core::text::is_valid_utf8(""));
  EXPECT_TRUE(core::text::is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  for (const char* bad :
       {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF0\x9F\x98", "\x80", "\xFF", "\xE2\x82"})
    EXPECT_FALSE(core::text::is_valid_utf8(bad)) << bad;
}

}  // namespace

TEST(EscapeControl, OneLineWhateverTheBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text, caf\xC3\xA9", "plain text, caf\xC3\xA9"},
      {"execMs=1\n[worker] forged", "execMs=1\\n[worker] forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1B[31mRED", "\\x1b[31mRED"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"del\x7F", "del\\x7f"},
      {"c1 \xC2\x85 \xC2\x9B", "c1 \\u{0085} \\u{009b}"},
      {"sep \xE2\x80\xA8 \xE2\x80\xA9", "sep \\u{2028} \\u{2029}"},
      {"bad \xFF\xC0", "bad \\xff\\xc0"},
      {"cut \xE2\x82", "cut \\xe2\\x82"},
      {"back\\slash stays", "back\\slash stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::text::escape_control(c.in), c.out) << c.in;
}

// A horizontal tab is the only control that passes through raw, which keeps indented trace lines
// readable. Vertical tab and form feed are still escaped.
TEST(EscapeControlButTab, KeepsTabsAndEscapesWhatCanForgeALine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\tat main.go:12\tgoroutine 1", "\tat main.go:12\tgoroutine 1"},
      {"a\r\nb\tc", "a\\r\\nb\tc"},
      {"\x1B[31mRED\x7F", "\\x1b[31mRED\\x7f"},
      {"\x0B\x0C\x1F", "\\x0b\\x0c\\x1f"},
      {"c1 \xC2\x9B sep \xE2\x80\xA8", "c1 \\u{009b} sep \\u{2028}"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::text::escape_control_but_tab(c.in), c.out) << c.in;
}

// The pairs '[' and '{', '@' and '`', and "^_" and "~\x7f" differ only in bit 0x20, so folding by
// masking that bit would call them equal. Strings of different lengths are never equal.
TEST(Iequals, FoldsAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"AUTHORIZATION", "authorization", true},
      {"", "", true},
      {"location", "locations", false},
      {"Location", "", false},
      // Neighbours of the letters that a bit trick would fold together.
      {"[", "{", false},
      {"@", "`", false},
      {"^_", "~\x7f", false},
      // Bytes outside ASCII are never folded.
      {"caf\xC3\x89", "caf\xC3\xA9", false},
      {"\xC4", "\xE4", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::text::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}
