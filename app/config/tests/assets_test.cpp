// The embedded page as the executable serves it.
#include "app_config/app_config.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace app_lib {
namespace {

namespace fs = std::filesystem;

// Bytes as text, for scanning the page's HTML.
std::string text(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class EmbeddedAssets : public ::testing::Test {
 protected:
  // Skips every fixture test in a development-server build, where the table is empty. Otherwise it
  // records the keys of the script and the style sheet; if several matched, the last would win.
  void SetUp() override {
#ifdef TESSELIN_DEV_SERVER
    GTEST_SKIP() << "a development-server build embeds no assets";
#endif
    for (const shell::Asset& a : table.all()) {
      if (a.key.ends_with(".js")) script = a.key;
      if (a.key.ends_with(".css")) style = a.key;
    }
  }
  shell::AssetTable table = embedded_asset_table();
  std::string script, style;
};

TEST_F(EmbeddedAssets, HoldsExactlyTheBuiltFiles) {
  std::set<std::string> keys;
  for (const shell::Asset& a : table.all()) {
    keys.insert(a.key);
    // Lossless: every entry decompresses to the bytes of the file the web build wrote.
    EXPECT_EQ(a.bytes, read_file(fs::path(WEB_DIST_DIR) / a.key.substr(1))) << a.key;
  }
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(WEB_DIST_DIR)) {
    if (e.is_regular_file()) {
      // Keys are paths from the build root with a leading slash and forward slashes, e.g.
      // "/assets/index-abc.js". The loop above drops that slash with substr(1) to find the file on
      // disk.
      files.insert("/" + fs::relative(e.path(), WEB_DIST_DIR).generic_string());
    }
  }
  // The table and the build folder must hold the same set, with no file left out and none added.
  EXPECT_EQ(keys, files);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys.contains("/index.html"));
  EXPECT_TRUE(std::regex_match(script, std::regex("/assets/index-[A-Za-z0-9_-]+\\.js")));
  EXPECT_TRUE(std::regex_match(style, std::regex("/assets/index-[A-Za-z0-9_-]+\\.css")));
}

TEST_F(EmbeddedAssets, ThePageNamesTheScriptAndTheStyleSheet) {
  const std::string page = text(*table.get("/index.html"));
  std::set<std::string> refs;
  // Collects every quoted src or href value. The page must name exactly the script and the style
  // sheet, nothing more.
  const std::regex ref("(?:src|href)=\"([^\"]+)\"");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), ref); it != std::sregex_iterator();
       ++it) {
    refs.insert((*it)[1]);
  }
  EXPECT_EQ(refs, (std::set<std::string>{script, style}));
}

TEST_F(EmbeddedAssets, RequestsAreServedThroughTheFallbacks) {
  const auto page = *table.get("/index.html");
  std::string encoded_script = script;  // "/assets/..." with its letters percent-encoded
  // Replaces "assets", the six characters after the leading slash, with its percent-encoding, so
  // the lookup only succeeds after decoding.
  encoded_script.replace(1, 6, "%61%73%73%65%74%73");
  struct Case {
    std::string path;
    std::string key;
    std::string type;
  };
  // An empty path, the root, an extensionless name and any file not in the table, even a plausible
  // script name, all fall back to index.html as HTML. Only existing keys are served as themselves.
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/favicon.ico", "/index.html", "text/html"},
      {"/assets/index-DkO3dOLI.js", "/index.html", "text/html"},  // a script that is not there
      {script, script, "text/javascript"},
      {encoded_script, script, "text/javascript"},
      {style, style, "text/css"},
  };
  for (const Case& c : cases) {
    auto served = shell::serve_asset(table, c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
    EXPECT_EQ(served->body, *table.get(c.key)) << c.path;
  }
  // The fallback body is the page's own bytes.
  EXPECT_EQ(shell::serve_asset(table, "/")->body, page);
}

TEST_F(EmbeddedAssets, TheScriptHashIsThatOfTheDecompressedScript) {
  const auto bytes = *table.get(script);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  unsigned char b64[45];
  // The 32-byte digest encodes to 44 Base64 characters plus a terminating zero, hence 45 bytes.
  // Adding "'sha256-" (8) and the closing quote gives 53.
  EVP_EncodeBlock(b64, digest, sizeof digest);
  const std::string want = "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";

  // The script's hash is a global one and the page contributes none, yet csp_hashes for the page
  // still returns the global hash.
  EXPECT_EQ(table.global_csp_hashes(), std::vector<std::string>{want});
  EXPECT_EQ(want.size(), 53u);
  EXPECT_TRUE(table.page_csp_hashes().empty());
  EXPECT_EQ(table.csp_hashes("/index.html"), std::vector<std::string>{want});
}

}  // namespace
}  // namespace app_lib
