/*
 * Checks core::sha256_hex against fixed digests: an empty input, a trailing line feed and an
 * embedded NUL each change the result. The output is always 64 lowercase hex characters, shown for
 * multibyte UTF-8 input.
 */
#include "core/base/digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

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

// Only the shape of the digest is checked here: 64 characters, all from the lowercase hex set.
TEST(Sha256Hex, Utf8BytesLowerCase) {
  const std::string d = core::sha256_hex("gr\xc3\xbc\xc3\x9f");
  ASSERT_EQ(d.size(), 64u);
  EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
