#pragma once
// The build-time settings (CMake cache variables). They are defined in one generated source, so
// that builds which differ in their settings alone share every other object.
#include <string_view>

namespace core::settings {
extern const std::string_view kBackendUrl;
extern const std::string_view kGoogleIssuerUrl;
extern const std::string_view kDefaultClientId;
extern const std::string_view kDefaultClientSecret;
}  // namespace core::settings
