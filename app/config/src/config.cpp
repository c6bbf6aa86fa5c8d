// The application's configuration, written down once as constants.
#include <cstdint>
#include <utility>

#include "app_config/app_config.hpp"

namespace app_lib {

namespace {

constexpr std::uint8_t kDefaultWindowIcon[] = {
#include "default_window_icon.inc"
};
// 16 x 16 pixels at four bytes each is 1024 bytes, so a regenerated include of any other size
// stops the build.
static_assert(sizeof kDefaultWindowIcon == std::size_t{16} * 16 * 4);

#ifdef TESSELIN_DEV_SERVER
// The define is fixed at compile time. It decides whether the window loads its page from the
// development server, and whether this file defines embedded_asset_table.
constexpr bool kUseDevServer = true;
#else
constexpr bool kUseDevServer = false;
#endif

constexpr const char* kDevServerUrl = "http://localhost:1420/";
constexpr const char* kVersion = "0.1.0";

}  // namespace

shell::Icon default_window_icon() {
  // The Icon is built over the constant array; the context test checks that two calls give the
  // same data pointer.
  return shell::Icon{kDefaultWindowIcon, 16, 16};
}

#ifdef TESSELIN_DEV_SERVER
// A development build embeds nothing: the window loads its page from the development server.
shell::AssetTable embedded_asset_table() {
  return shell::AssetTable{};
}
#endif

std::expected<shell::AppContext, std::string> build_app_context(shell::AssetTable assets) {
  shell::AppConfig config;
  config.product_name = "tesselin";
  config.version = kVersion;
  config.identifier = "com.orvek.tesselin";

  // Every option not set here keeps its ordinary value.
  shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Zarvo Provider";
  main.width = 420;
  main.height = 640;
  config.windows.push_back(std::move(main));

  config.security.csp = std::nullopt;
  config.security.dev_csp = std::nullopt;
  config.security.capabilities = {"default"};
  config.security.global_api_object = true;

  // Parsing this fixed URL, and the version below, are the only ways this function fails; each
  // error says which constant failed.
  auto dev_url = shell::parse_url(kDevServerUrl);
  if (!dev_url) return std::unexpected("development server URL: " + dev_url.error());
  config.web.dev_url = std::move(*dev_url);
  config.web.frontend_dist = "../dist";
  config.web.use_dev_server = kUseDevServer;

  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  // The capability "default" lets page script execute this same program as a sidecar, with the
  // single argument serve.
  config.bundle.external_bin = {"binaries/ollama"};

  config.plugins = {};

  shell::PackageInfo package;
  package.name = "tesselin";
  auto version = shell::parse_semver(kVersion);
  if (!version) return std::unexpected("package version: " + version.error());
  package.version = std::move(*version);
  package.authors = "orvek";
  package.description = "Lends this machine's local model runtime to the Zarvo job network";
  package.package_name = "tesselin";

  // The access table is built anew on each call. The assets are moved in whole, so in a
  // development-server build the context holds none.
  return shell::AppContext{
      .config = std::move(config),
      .package_info = std::move(package),
      .default_window_icon = default_window_icon(),
      .access = default_access_table(),
      .assets = std::move(assets),
  };
}

}  // namespace app_lib
