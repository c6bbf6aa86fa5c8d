#pragma once
// The application context: everything the shell is built from, settled when the application is
// built and immutable once made.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/access.hpp"
#include "shell/assets.hpp"

namespace shell {

// An absolute URL split into its parts, e.g. "http://localhost:1420/".
struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::optional<std::uint16_t> port;
  std::string path;   // at least "/"
  std::string query;  // without "?"

  std::string text() const;
  friend bool operator==(const Url&, const Url&) = default;
};

// Accepts scheme "://" host [":" port] [path] ["?" query] ["#" fragment, dropped].
std::expected<Url, std::string> parse_url(std::string_view text);

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release, without "-"; empty when none
  std::string build;  // build metadata, without "+"; empty when none

  std::string text() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Semantic Versioning 2.0.0: no leading zeros, identifiers of [0-9A-Za-z-].
std::expected<SemVer, std::string> parse_semver(std::string_view text);

struct WindowConfig {
  std::string label;
  std::string url;  // relative: a path on the application's own origin
  std::string title;
  double width = 800;   // logical pixels, inner size
  double height = 600;  // logical pixels, inner size

  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool skip_taskbar = false;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  std::optional<double> x, y;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> background_color;
  std::optional<std::string> theme;
  std::optional<std::string> data_directory;
};

struct SecurityConfig {
  std::optional<std::string> csp;      // built application; none: no policy, no header
  std::optional<std::string> dev_csp;  // development build
  bool global_api_object = false;
  std::vector<std::string> capabilities;
};

struct WebContentConfig {
  Url dev_url;                  // where a development build loads its pages from
  std::string frontend_dist;    // the built pages, relative to the configuration's folder
  bool use_dev_server = false;  // this build embeds no assets and loads from dev_url
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;  // programs shipped beside the executable
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // also names the application's data folder
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  WebContentConfig web;
  BundleConfig bundle;
  std::map<std::string, nlohmann::json> plugins;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// An RGBA image, 4 bytes a pixel, rows from the top; the pixels are constant data.
struct Icon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Whether `bytes` bytes make a width x height image of 4 bytes a pixel (and it is not empty).
bool is_rgba_image(std::size_t bytes, std::uint32_t width, std::uint32_t height);

struct AppContext {
  AppConfig config;
  PackageInfo package_info;
  Icon default_window_icon;
  AccessTable access;
  AssetTable assets;
};

}  // namespace shell
