#include "shell/assets.hpp"

#include <string>

#include <gtest/gtest.h>

namespace shell {
namespace {

// Brotli streams of small files, made with the asset embedder.
constexpr std::uint8_t kAbout[] = {11, 2, 128, 97, 98, 111, 117, 116, 3};   // "about"
constexpr std::uint8_t kScript[] = {11, 2, 128, 114, 117, 110, 40, 41, 3};  // "run()"
constexpr std::uint8_t kCafe[] = {11, 1, 128, 120, 123, 125, 3};            // "x{}"
constexpr std::uint8_t kDocs[] = {139, 1, 128, 100, 111, 99, 115, 3};       // "docs"
constexpr std::uint8_t kPage[] = {11, 5, 128, 60, 112, 62, 112, 97, 103, 101, 60, 47, 112, 62, 3};
// "tesselin " 2000 times, 18,000 bytes: a stream that really is compressed.
constexpr std::uint8_t kBig[] = {27,  79,  70,  248, 141, 148, 169, 227, 91,
                                 179, 185, 205, 209, 105, 144, 178, 180, 57,
                                 241, 91,  48,  48,  192, 7,   96,  91,  18};

// The entries are listed out of key order, and one key has non-ASCII UTF-8 bytes for the
// percent-decoding cases.
constexpr EmbeddedAsset kAssets[] = {
    {"/about.html", kAbout},     {"/assets/app.js", kScript}, {"/caf\xC3\xA9.css", kCafe},
    {"/docs/index.html", kDocs}, {"/index.html", kPage},      {"/big.txt", kBig},
};

// Turns bytes into a string so comparisons print readable text.
std::string text(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

class AssetTableTest : public ::testing::Test {
 protected:
  // The constructor takes the entries, a global CSP hash list, and per-page hash lists keyed by
  // path.
  AssetTable table{kAssets, {"'sha256-global'"}, {{"/index.html", {"'sha256-page'"}}}};
};

// Each get decompresses into a new vector. Lookup is exact on the key, including its leading
// slash.
TEST_F(AssetTableTest, GetDecompressesIntoANewBufferOrYieldsNothing) {
  EXPECT_EQ(text(*table.get("/index.html")), "<p>page</p>");
  auto big = table.get("/big.txt");
  ASSERT_TRUE(big);
  std::string want;
  for (int i = 0; i < 2000; ++i) want += "tesselin ";
  EXPECT_EQ(text(*big), want);

  EXPECT_FALSE(table.get("index.html"));  // keys carry their leading "/"
  EXPECT_FALSE(table.get("/missing.js"));
}

// all() returns entries sorted by key byte-wise, so "/big.txt" comes before the non-ASCII key and
// "/about.html" comes first.
TEST_F(AssetTableTest, AllListsEveryEntryDecompressedInKeyOrder) {
  std::vector<std::string> keys;
  for (const Asset& a : table.all()) keys.push_back(a.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"/about.html", "/assets/app.js", "/big.txt",
                                      "/caf\xC3\xA9.css", "/docs/index.html", "/index.html"}));
  EXPECT_EQ(text(table.all().front().bytes), "about");
}

// A page with its own list gets the global hashes followed by its own; any other page gets only
// the global ones.
TEST_F(AssetTableTest, CspHashesAreTheGlobalListThenThePagesOwn) {
  EXPECT_EQ(table.csp_hashes("/index.html"),
            (std::vector<std::string>{"'sha256-global'", "'sha256-page'"}));
  EXPECT_EQ(table.csp_hashes("/about.html"), (std::vector<std::string>{"'sha256-global'"}));
}

// A truncated stream, a trailing byte after the stream's end, arbitrary bytes and empty input must
// all fail.
TEST(BrotliDecompress, RejectsDamagedStreams) {
  const std::vector<std::uint8_t> good(std::begin(kBig), std::end(kBig));
  ASSERT_TRUE(brotli_decompress(good));

  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 3);
  EXPECT_FALSE(brotli_decompress(truncated));
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decompress(trailing));
  EXPECT_FALSE(brotli_decompress(std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(brotli_decompress({}));

  // A damaged entry reads as absent, so serving falls back instead of sending garbage.
  static constexpr std::uint8_t broken[] = {27, 79, 70};
  // /x.js cannot be decompressed, so serve_asset treats it as missing and falls back to
  // /index.html.
  static constexpr EmbeddedAsset assets[] = {{"/x.js", broken}, {"/index.html", kPage}};
  AssetTable table(assets, {}, {});
  EXPECT_FALSE(table.get("/x.js"));
  EXPECT_EQ(serve_asset(table, "/x.js")->key, "/index.html");
}

// %XX escapes with two hex digits are decoded, and malformed escapes stay literal. The result is
// then checked as UTF-8, and each maximal invalid subpart becomes one U+FFFD. For example, %E2%82
// is one incomplete sequence and gives one replacement, while %C0%80 gives two because C0 never
// starts a sequence. %00 gives a kept NUL byte.
TEST(PercentDecodeLossy, DecodesEscapesAndReplacesInvalidUtf8) {
  struct Case {
    const char* in;
    std::string want;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"/plain/path.js", "/plain/path.js"},
      {"/%61ssets/%41%2e%6a%73", "/assets/A.js"},
      {"/caf%C3%A9", "/caf\xC3\xA9"},
      {"/caf\xC3\xA9", "/caf\xC3\xA9"},
      {"/%F0%9F%98%80", "/\xF0\x9F\x98\x80"},
      {"/100%", "/100%"},                      // a lone "%" stays
      {"/%4", "/%4"},                          // too short
      {"/%zz%4g", "/%zz%4g"},                  // not hex
      {"/%FF", "/" + R},                       // never valid
      {"/%C3", "/" + R},                       // truncated at the end
      {"/%C3x", "/" + R + "x"},                // truncated before an ASCII byte, which is kept
      {"/%C0%80", "/" + R + R},                // overlong: two bytes that start nothing
      {"/%ED%A0%80", "/" + R + R + R},         // a surrogate
      {"/%E2%82", "/" + R},                    // one maximal subpart, one replacement
      {"/%F4%90%80%80", "/" + R + R + R + R},  // above U+10FFFF
      {"/%00", std::string("/\0", 2)},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode_lossy(c.in), c.want) << c.in;
}

// Unknown extensions and names without a dot get application/octet-stream.
TEST(ContentType, FollowsTheFilesKind) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/assets/index-1.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/index-1.css"), "text/css");
  EXPECT_EQ(content_type_for("/favicon.ico"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/js"), "application/octet-stream");
}

// The path is percent-decoded, gains a leading "/" when missing, and loses one trailing "/". It is
// then matched as a key as it is, with ".html" appended, or with "/index.html" appended; anything
// else gets /index.html. The body must equal the table's copy of the chosen key.
TEST_F(AssetTableTest, ServingFollowsTheFallbacks) {
  struct Case {
    const char* path;
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/about/", "/about.html", "text/html"},  // one trailing "/" goes
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/assets/app.js/", "/assets/app.js", "text/javascript"},
      {"assets/app.js", "/assets/app.js", "text/javascript"},
      {"/%61ssets/app%2Ejs", "/assets/app.js", "text/javascript"},
      {"/caf%C3%A9.css", "/caf\xC3\xA9.css", "text/css"},
      {"/favicon.ico", "/index.html", "text/html"},
      {"/assets/apps.js", "/index.html", "text/html"},
      {"/assets/app.js//", "/index.html", "text/html"},  // only one "/" is removed
      {"/caf%E9.css", "/index.html", "text/html"},       // Latin-1 byte: replaced, no match
  };
  for (const Case& c : cases) {
    auto served = serve_asset(table, c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
    EXPECT_EQ(served->body, *table.get(c.key)) << c.path;
  }
}

// Without /index.html there is no fallback, so an unmatched path yields nothing, and an empty
// table yields nothing even for /index.html.
TEST(ServeAsset, NothingWithoutAPage) {
  static constexpr EmbeddedAsset assets[] = {{"/assets/app.js", kScript}};
  AssetTable table(assets, {}, {});
  EXPECT_FALSE(serve_asset(table, "/"));
  EXPECT_TRUE(serve_asset(table, "/assets/app.js"));
  EXPECT_FALSE(serve_asset(AssetTable{}, "/index.html"));
}

}  // namespace
}  // namespace shell
