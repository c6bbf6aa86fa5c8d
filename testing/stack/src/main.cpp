// The local stand-in stack as a program, for development runs and end-to-end tests:
//   tesselin-stack [--backend-port N] [--issuer-port N] [--ready-file PATH]
//                  [--initial-jobs N] [--job-interval-ms N] [--max-queued N] [--sign-in-page]
// Ports default to 18080 (backend) and 18081 (issuer), the ones the dev preset builds against;
// 0 lets the system pick. --sign-in-page makes the issuer show a page to pick or type the
// account; without it the issuer redirects at once, which the end-to-end tests rely on. Runs
// until SIGTERM or SIGINT.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "testing/stack.hpp"

namespace {

void usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--backend-port N] [--issuer-port N] [--ready-file PATH]\n"
               "          [--initial-jobs N] [--job-interval-ms N] [--max-queued N]\n"
               "          [--sign-in-page]\n",
               program);
}

std::optional<std::uint64_t> number(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  testing_stack::Options options;
  std::string ready_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      usage(argv[0]);
      return 0;
    }
    if (flag == "--sign-in-page") {
      options.sign_in_page = true;
      continue;
    }
    if (i + 1 >= argc) {
      usage(argv[0]);
      return 2;
    }
    const std::string_view value = argv[++i];
    std::optional<std::uint64_t> parsed;
    if (flag == "--ready-file") {
      ready_file = value;
      continue;
    } else if (flag == "--backend-port" || flag == "--issuer-port") {
      parsed = number(value, 65535);
      if (parsed)
        (flag == "--backend-port" ? options.backend_port : options.issuer_port) =
            static_cast<int>(*parsed);
    } else if (flag == "--initial-jobs") {
      parsed = number(value, 1'000'000);
      if (parsed) options.jobs.initial = *parsed;
    } else if (flag == "--job-interval-ms") {
      parsed = number(value, 86'400'000);
      if (parsed) options.jobs.interval = std::chrono::milliseconds(*parsed);
    } else if (flag == "--max-queued") {
      parsed = number(value, 1'000'000);
      if (parsed) options.jobs.max_queued = *parsed;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i - 1]);
      usage(argv[0]);
      return 2;
    }
    if (!parsed) {
      std::fprintf(stderr, "bad value for %s: %s\n", argv[i - 1], argv[i]);
      return 2;
    }
  }

  // Blocked before any server thread exists, so every thread inherits the mask and the signals
  // reach sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto stack = testing_stack::Stack::start(options);
  if (!stack) {
    std::fprintf(stderr, "tesselin-stack: %s\n", stack.error().c_str());
    return 1;
  }
  auto& backend = (*stack)->backend();
  auto& issuer = (*stack)->issuer();
  std::fprintf(stderr, "tesselin-stack: backend on %s, issuer on %s (client id %s)\n",
               backend.url().c_str(), issuer.url().c_str(), options.client_id.c_str());
  if (!ready_file.empty()) {
    if (auto written = testing_stack::write_ready_file(ready_file, backend.port(), issuer.port());
        !written) {
      std::fprintf(stderr, "tesselin-stack: %s\n", written.error().c_str());
      return 1;
    }
  }

  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::fprintf(stderr, "tesselin-stack: stopping on signal %d\n", sig);
  (*stack)->stop();
  stack->reset();
  if (!ready_file.empty()) {
    std::error_code ignored;
    std::filesystem::remove(ready_file, ignored);
  }
  return 0;
}
