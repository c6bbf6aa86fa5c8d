#pragma once
// The process-wide logger: standard error, level fixed at Info, records carrying time, level
// and target. The application's own records use the target "app_lib".
#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace app_lib {

// Installs the logger once; a second call keeps the one already installed.
void install_logger();

// The logger with the target "app_lib" (installed on first use if need be).
std::shared_ptr<spdlog::logger> app_logger();

// Writes `line` and a line feed straight to the standard error stream, past the logger (no
// time stamp, level or target), in one piece so that lines of other threads stay whole.
void write_stderr_line(std::string_view line);

}  // namespace app_lib
