// The application context and the icon files beside it.
#include "app_config/app_config.hpp"

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace app_lib {
namespace {

namespace fs = std::filesystem;

// Records the builder's error text as a test failure. It passes the embedded table, so a
// development-server build yields a context without assets.
shell::AppContext context() {
  auto ctx = build_app_context(embedded_asset_table());
  EXPECT_TRUE(ctx) << ctx.error();
  return std::move(*ctx);
}

TEST(AppContext, IdentityAndTheOneWindow) {
  const shell::AppContext ctx = context();
  EXPECT_EQ(ctx.config.product_name, "tesselin");
  EXPECT_EQ(ctx.config.version, "0.1.0");
  EXPECT_EQ(ctx.config.identifier, "com.orvek.tesselin");

  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const shell::WindowConfig& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Zarvo Provider");
  EXPECT_EQ(w.width, 420);
  EXPECT_EQ(w.height, 640);
  // Every other option keeps its ordinary value.
  EXPECT_TRUE(w.visible && w.focus && w.decorations && w.resizable && w.minimizable &&
              w.maximizable && w.closable);
  // These flags, like the position, size limits and appearance options below, stay off or empty
  // because the builder sets only label, url, title, width and height.
  EXPECT_FALSE(w.skip_taskbar || w.center || w.fullscreen || w.maximized || w.transparent ||
               w.always_on_top);
  EXPECT_FALSE(w.x || w.y || w.min_width || w.min_height || w.max_width || w.max_height);
  EXPECT_FALSE(w.user_agent || w.proxy_url || w.background_color || w.theme || w.data_directory);
}

TEST(AppContext, SecurityWebContentBundleAndPlugins) {
  const shell::AppContext ctx = context();
  EXPECT_FALSE(ctx.config.security.csp);
  EXPECT_FALSE(ctx.config.security.dev_csp);
  EXPECT_TRUE(ctx.config.security.global_api_object);
  EXPECT_EQ(ctx.config.security.capabilities, std::vector<std::string>{"default"});

  // The URL keeps its text as written, trailing slash included, and exposes the port parsed from
  // it.
  EXPECT_EQ(ctx.config.web.dev_url.text(), "http://localhost:1420/");
  EXPECT_EQ(ctx.config.web.dev_url.port, 1420);
  EXPECT_EQ(ctx.config.web.frontend_dist, "../dist");
#ifdef TESSELIN_DEV_SERVER
  EXPECT_TRUE(ctx.config.web.use_dev_server);
  EXPECT_EQ(ctx.assets.size(), 0u);
#else
  EXPECT_FALSE(ctx.config.web.use_dev_server);
  // Three entries: the page, its script and its style sheet, as the assets test checks.
  EXPECT_EQ(ctx.assets.size(), 3u);  // moved in whole
#endif

  EXPECT_EQ(
      ctx.config.bundle.icons,
      (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(ctx.config.bundle.external_bin, std::vector<std::string>{"binaries/ollama"});
  EXPECT_TRUE(ctx.config.plugins.empty());
  // The same count as in the access test, so the context carries the default table.
  EXPECT_EQ(ctx.access.allowed.size(), 93u);
}

TEST(AppContext, PackageVersionIsSemantic010) {
  const shell::AppContext ctx = context();
  EXPECT_EQ(ctx.package_info.name, "tesselin");
  // "0.1.0" parses to major 0, minor 1, patch 0, with empty pre-release and build parts.
  EXPECT_EQ(ctx.package_info.version, (shell::SemVer{0, 1, 0, "", ""}));
  EXPECT_TRUE(ctx.package_info.version.pre.empty());
  EXPECT_FALSE(ctx.package_info.package_name.empty());
}

TEST(AppContext, DefaultWindowIconIs16By16Rgba) {
  const shell::Icon icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  // 16 x 16 pixels times 4 channels is 1024 bytes.
  EXPECT_EQ(icon.rgba.size(), 1024u);
  // The constant pixels themselves, not a copy.
  EXPECT_EQ(icon.rgba.data(), default_window_icon().rgba.data());
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads four bytes little-endian, as ICO and bitmap headers store them; be32 reads big-endian, as
// PNG and ICNS do.
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24;
}
std::uint32_t be32(const std::uint8_t* p) {
  return p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Checks the eight-byte PNG signature, that IHDR is the chunk type at offset 12, and that width
// and height at offsets 16 and 20 both equal size. n > 24 keeps both fields inside the buffer.
bool is_png(const std::uint8_t* p, std::size_t n, std::uint32_t size) {
  static const std::uint8_t magic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return n > 24 && std::memcmp(p, magic, 8) == 0 && std::memcmp(p + 12, "IHDR", 4) == 0 &&
         be32(p + 16) == size && be32(p + 20) == size;
}

TEST(BundleIcons, PngFilesHaveTheirSizes) {
  const std::pair<const char*, std::uint32_t> files[] = {
      {"icons/32x32.png", 32}, {"icons/128x128.png", 128}, {"icons/128x128@2x.png", 256}};
  for (const auto& [name, size] : files) {
    auto bytes = read_file(fs::path(APP_CONFIG_DIR) / name);
    EXPECT_TRUE(is_png(bytes.data(), bytes.size(), size)) << name;
  }
  auto icns = read_file(fs::path(APP_CONFIG_DIR) / "icons/icon.icns");
  ASSERT_GT(icns.size(), 8u);
  EXPECT_EQ(std::memcmp(icns.data(), "icns", 4), 0);
  // An ICNS file starts with its magic and then its total length, big-endian, which must equal the
  // file size.
  EXPECT_EQ(be32(icns.data() + 4), icns.size());
}

// The executable's icon: 16, 32 and 128 as 32-bit bitmaps, 256 as PNG; its 16-pixel image is
// the default window icon.
TEST(BundleIcons, IcoHoldsFourImagesAndItsSmallestIsTheWindowIcon) {
  auto ico = read_file(fs::path(APP_CONFIG_DIR) / "icons/icon.ico");
  ASSERT_GE(ico.size(), 6u);
  // The ICO header is a reserved word, the type at offset 2 and the image count at offset 4.
  // 16-byte directory entries follow from offset 6.
  ASSERT_EQ(le16(ico.data() + 2), 1);  // icon, not cursor
  const unsigned count = le16(ico.data() + 4);
  ASSERT_EQ(count, 4u);
  ASSERT_GE(ico.size(), 6 + 16 * count);

  const std::uint32_t sizes[] = {16, 32, 128, 256};
  for (unsigned i = 0; i < count; ++i) {
    const std::uint8_t* e = ico.data() + 6 + std::size_t{16} * i;
    // A width byte of 0 stands for 256, which one byte cannot hold.
    const std::uint32_t size = e[0] == 0 ? 256 : e[0];
    EXPECT_EQ(size, sizes[i]);
    EXPECT_EQ(le16(e + 6), 32) << size;  // bits per pixel
    // Each entry holds the image length at offset 8 and the data offset at 12. The next check
    // keeps the image inside the file before it is read.
    const std::uint32_t len = le32(e + 8), off = le32(e + 12);
    ASSERT_LE(std::size_t{off} + len, ico.size()) << size;
    const std::uint8_t* img = ico.data() + off;
    if (size == 256) {
      EXPECT_TRUE(is_png(img, len, 256));
      continue;
    }
    ASSERT_EQ(le32(img), 40u) << size;  // BITMAPINFOHEADER
    EXPECT_EQ(le32(img + 4), size);
    // The header records twice the height because the colour rows are followed by a one-bit mask
    // of the same height.
    EXPECT_EQ(le32(img + 8), 2 * size);
    EXPECT_EQ(le16(img + 14), 32);
    // For size 16 this is a 40-byte header, 1024 bytes of pixels, and 16 mask rows each padded to
    // 4 bytes (64 bytes): at least 1128 bytes.
    ASSERT_GE(len, 40 + size * size * 4 + size * ((size + 31) / 32 * 4));
    if (size != 16) continue;

    // Rows from the bottom, BGRA, against the window icon's rows from the top, RGBA.
    const auto rgba = default_window_icon().rgba;
    for (std::uint32_t y = 0; y < 16; ++y) {
      for (std::uint32_t x = 0; x < 16; ++x) {
        // Icon row y is bitmap row 15 - y; for example, the top row y = 0 starts at byte 40 + 960,
        // the last stored row.
        const std::uint8_t* bgra = img + 40 + std::size_t{(15 - y) * 16 + x} * 4;
        const std::uint8_t* want = rgba.data() + std::size_t{y * 16 + x} * 4;
        ASSERT_EQ((std::array{bgra[2], bgra[1], bgra[0], bgra[3]}),
                  (std::array{want[0], want[1], want[2], want[3]}))
            << "pixel " << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace app_lib
