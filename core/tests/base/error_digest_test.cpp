/*
 * Checks CoreError's display texts and kind numbers, then sha256_hex. Each factory prefixes its
 * text with the kind and a colon, and inserts the text unchanged, even when empty.
 * input_hash_mismatch takes no text and shows a fixed message. The kinds number 0 to 4 in factory
 * order, which any code that stores or compares them as integers depends on. The digest tests
 * compare fixed hex results, including the empty input and an embedded NUL, and check that output
 * is 64 lowercase hex characters.
 */
#include <gtest/gtest.h>

#include "core/base/digest.hpp"
#include "core/base/error.hpp"

namespace {

using core::CoreError;

struct DisplayCase {
  CoreError error;
  const char* shown;
};

TEST(CoreError, DisplayTexts) {
  const DisplayCase cases[] = {
      {CoreError::http("GET /work: 404 Not Found"), "http: GET /work: 404 Not Found"},
      {CoreError::input_hash_mismatch(), "input hash mismatch"},
      {CoreError::inference("ollama tags status 500 Internal Server Error"),
       "inference: ollama tags status 500 Internal Server Error"},
      {CoreError::rejected(""), "rejected: "},
      {CoreError::rejected("stale"), "rejected: stale"},
      {CoreError::auth("CSRF state mismatch"), "auth: CSRF state mismatch"},
      // Texts go in unchanged, colons and line breaks included.
      {CoreError::http("a: b\nc "), "http: a: b\nc "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.shown);
  }
}

// Casting kind() to int pins each enumerator's value, so reordering the enum breaks this test.
TEST(CoreError, VariantNumbersKeepTheirOrder) {
  EXPECT_EQ(static_cast<int>(CoreError::http("").kind()), 0);
  EXPECT_EQ(static_cast<int>(CoreError::input_hash_mismatch().kind()), 1);
  EXPECT_EQ(static_cast<int>(CoreError::inference("").kind()), 2);
  EXPECT_EQ(static_cast<int>(CoreError::rejected("").kind()), 3);
  EXPECT_EQ(static_cast<int>(CoreError::auth("").kind()), 4);
}

// The std::string with an explicit length of 3 keeps the NUL, which a const char* would end at.
TEST(Sha256Hex, KnownDigests) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Nothing is added: "abc\n" differs from "abc".
      {"abc\n", "edeaaff3f1774ad2888673770c6d64097e391bc362d7d6fb34982ddf0efd18cb"},
      // Embedded NUL bytes are part of the data.
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& [input, hex] : cases) {
    EXPECT_EQ(core::sha256_hex(input), hex) << input;
  }
}

TEST(Sha256Hex, Utf8BytesLowerCase) {
  const std::string d = core::sha256_hex("gr\xc3\xbc\xc3\x9f");
  ASSERT_EQ(d.size(), 64u);
  EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
