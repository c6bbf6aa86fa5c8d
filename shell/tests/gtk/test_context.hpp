/*
 * Builds the application context every shell test starts from: one 320 by 240 window labelled
 * "main" that opens index.html, and a page and module script Brotli-compressed into an embedded
 * asset table. It also supplies a flat grey default icon and access grants limited to that window.
 * Everything the context points at lives in static storage, so each context it returns stays
 * valid.
 */
#pragma once
// The application context of the shell's tests: one window "main", a page and a module script
// in an asset table of their own, a small access table.
#include <brotli/encode.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace shell_test {

// Brotli streams stay alive for the table's lifetime (the table points at them).
inline std::span<const std::uint8_t> compress(std::string_view text) {
  // A deque keeps its elements in place when one is appended, so spans returned earlier stay
  // valid; a vector could reallocate and leave them dangling.
  static std::deque<std::vector<std::uint8_t>> store;
  // The encoder reads size as the buffer's capacity and writes back the compressed length, which
  // the resize below keeps.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  // A failed compression aborts at once, since a test without its assets could only fail in
  // confusing ways later.
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                             out.data()))
    std::abort();
  out.resize(size);
  return store.emplace_back(std::move(out));
}

inline constexpr const char* kPage =
    "<!doctype html><html><head><title>from table</title>"
    "<script type=\"module\" src=\"/assets/app.js\"></script></head>"
    "<body><p id=\"x\">page</p></body></html>";
inline constexpr const char* kScript = "window.moduleRan = true;";

inline shell::AppContext test_context() {
  shell::AppContext context;
  context.config.product_name = "shelltest";
  context.config.version = "1.2.3";
  context.config.identifier = "org.example.shelltest";
  shell::WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "Shell Test";
  window.width = 320;
  window.height = 240;
  context.config.windows.push_back(window);
  context.package_info.name = "shelltest";
  context.package_info.version = shell::SemVer{1, 2, 3, {}, {}};

  // Static, so each asset is compressed once per process however many contexts are built.
  static const std::vector<shell::EmbeddedAsset> assets = {{"/index.html", compress(kPage)},
                                                           {"/assets/app.js", compress(kScript)}};
  context.assets = shell::AssetTable(assets, {}, {});

  // 16 × 16 pixels × 4 bytes gives 1024 bytes of a single grey value.
  static const std::vector<std::uint8_t> icon(std::size_t{16} * 16 * 4, 0x80);
  context.default_window_icon = shell::Icon{icon, 16, 16};

  // The window list {"main"} confines each grant to the main window.
  shell::CommandGrant main_only{{"main"}, {}, {}, std::nullopt};
  for (const char* key :
       {"plugin:app|version", "plugin:window|title", "plugin:webview|internal_toggle_devtools"})
    context.access.allowed[key] = {main_only};
  shell::CommandGrant execute = main_only;
  // Scope id 1 links this grant to the command_scopes entry filled in below.
  execute.scope_id = 1;
  context.access.allowed["plugin:shell|execute"] = {execute};
  context.access.command_scopes[1].allow.push_back(
      {{"name", "binaries/shell_standin"}, {"sidecar", true}, {"args", {"args", "serve"}}});
  return context;
}

}  // namespace shell_test
