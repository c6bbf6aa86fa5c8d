#include "logging.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace app_lib {

namespace {
constexpr const char* kTarget = "app_lib";
std::once_flag installed;
}  // namespace

void install_logger() {
  std::call_once(installed, [] {
    // The level is Info whatever the environment says: no SPDLOG_LEVEL lookup on purpose.
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>(kTarget, std::move(sink));
    logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%fZ %^%-5!l%$ %n] %v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    spdlog::set_default_logger(logger);
  });
}

std::shared_ptr<spdlog::logger> app_logger() {
  install_logger();
  return spdlog::default_logger();
}

void write_stderr_line(std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  // stdio locks the stream for the call, as spdlog's stderr sink does for its records.
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

}  // namespace app_lib
