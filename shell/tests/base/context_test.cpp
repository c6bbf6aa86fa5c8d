/*
 * Checks the shell context's parsers and validators. parse_url splits an absolute URL into
 * lowercase scheme and host, an optional port, a path and a query, and text() rebuilds a normal
 * form. is_rgba_image checks that a byte count matches four bytes per pixel. parse_semver reads
 * semantic versions, which text() must reproduce exactly.
 */
#include "shell/context.hpp"

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(ParseUrl, SplitsAndNormalises) {
  struct Case {
    const char* in;
    Url want;
    const char* text;
  };
  // The scheme's default port is dropped (443 for https), an empty path becomes /, the fragment is
  // discarded, and an IPv6 host keeps its brackets.
  const Case cases[] = {
      {"http://localhost:1420/", {"http", "localhost", 1420, "/", ""}, "http://localhost:1420/"},
      {"HTTP://LocalHost:1420", {"http", "localhost", 1420, "/", ""}, "http://localhost:1420/"},
      {"https://example.org:443/a/b?x=1#frag",
       {"https", "example.org", {}, "/a/b", "x=1"},
       "https://example.org/a/b?x=1"},
      {"http://[::1]:8080/", {"http", "[::1]", 8080, "/", ""}, "http://[::1]:8080/"},
      {"http://127.0.0.1", {"http", "127.0.0.1", {}, "/", ""}, "http://127.0.0.1/"},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.in);
    ASSERT_TRUE(url) << c.in << ": " << url.error();
    EXPECT_EQ(*url, c.want) << c.in;
    EXPECT_EQ(url->text(), c.text);
  }
}

TEST(ParseUrl, RejectsWhatIsNoAbsoluteUrl) {
  // Refused: no scheme, a scheme starting with a digit, an empty host, a port over 65535 or with a
  // letter, a space, user info, an unclosed bracket, and a trailing newline.
  for (const char* in : {"", "localhost:1420", "index.html", "://x/", "1http://x/", "http:///",
                         "http://:80/", "http://host:99999/", "http://host:12a/", "http://a b/",
                         "http://user@host/", "http://[::1/", "http://x/\n"}) {
    EXPECT_FALSE(parse_url(in)) << in;
  }
}

TEST(RgbaImage, SizeMustMatchFourBytesAPixel) {
  struct Case {
    std::size_t bytes;
    std::uint32_t width, height;
    bool ok;
  };
  // Valid only when both dimensions are non-zero and bytes equals width * height * 4; for example
  // 16 * 16 * 4 = 1024, so 1023 and 1028 fail.
  const Case cases[] = {
      {1024, 16, 16, true},
      {4, 1, 1, true},
      {1023, 16, 16, false},
      {1028, 16, 16, false},
      {0, 0, 0, false},  // an empty image is no icon
      {0, 16, 0, false},
      {4096, 0, 16, false},
      // width * height * 4 wraps around to 0 in 64 bits; the image is not empty for that.
      {0, 0x80000000u, 0x80000000u, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_rgba_image(c.bytes, c.width, c.height), c.ok)
        << c.bytes << " bytes, " << c.width << "x" << c.height;
  }
}

TEST(ParseSemver, ReadsSemanticVersions) {
  struct Case {
    const char* in;
    SemVer want;
  };
  // text() must give back the input unchanged, so pre-release and build parts are kept verbatim,
  // and a pre-release makes a version differ from the bare one.
  const Case cases[] = {
      {"0.1.0", {0, 1, 0, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
      {"1.0.0+build.5", {1, 0, 0, "", "build.5"}},
      {"1.0.0-rc-1+0007", {1, 0, 0, "rc-1", "0007"}},  // build metadata may lead with zeros
  };
  for (const Case& c : cases) {
    auto v = parse_semver(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error();
    EXPECT_EQ(*v, c.want) << c.in;
    EXPECT_EQ(v->text(), c.in);
  }
  EXPECT_NE(*parse_semver("0.1.0"), *parse_semver("0.1.0-beta"));
}

TEST(ParseSemver, RejectsMalformedVersions) {
  // Refused: fewer or more than three parts, leading zeros in a number or in a numeric pre-release
  // identifier, a v prefix, an empty pre-release or build, an empty identifier, an underscore, a
  // sign, a letter in a number, a major too large to hold, and a leading space.
  for (const char* in : {"", "0.1", "0.1.0.0", "01.1.0", "0.01.0", "0.1.00", "v0.1.0", "0.1.0-",
                         "0.1.0+", "0.1.0-01", "0.1.0-a..b", "0.1.0-a_b", "-1.0.0", "0.1.x",
                         "99999999999999999999.0.0", " 0.1.0"}) {
    EXPECT_FALSE(parse_semver(in)) << in;
  }
}

}  // namespace
}  // namespace shell
