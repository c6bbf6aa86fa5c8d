#pragma once
// The process-wide logger: standard error, level fixed at Info, records carrying time, level
// and target. The application's own records use the target "app_lib".
#include <spdlog/logger.h>

#include <memory>

namespace app_lib {

// Installs the logger once; a second call keeps the one already installed.
void install_logger();

// The logger with the target "app_lib" (installed on first use if need be).
std::shared_ptr<spdlog::logger> app_logger();

}  // namespace app_lib
