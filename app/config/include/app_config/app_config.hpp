#pragma once
// The application's fixed description: configuration, permissions, icons and embedded page.

#include <expected>
#include <string>

#include <shell/access.hpp>
#include <shell/assets.hpp>
#include <shell/context.hpp>

namespace app_lib {

// The built web page as the executable embeds it; empty in a development-server build.
shell::AssetTable embedded_asset_table();

// The resolved capability "default": what page script may call of the shell's built-in commands.
shell::AccessTable default_access_table();

// The 16 x 16 RGBA default window icon (constant data).
shell::Icon default_window_icon();

// Builds the application context from the constants and the asset table (moved in). The error,
// which a correct build never sees, names the fixed value that failed to parse.
std::expected<shell::AppContext, std::string> build_app_context(shell::AssetTable assets);

}  // namespace app_lib
