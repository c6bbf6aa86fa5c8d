// The stand-in issuer as a program, for the local stack:
//   tesselin-stand-in-issuer [--port N] [--client-id ID] [--client-secret SECRET] [--sign-in-page]
// --sign-in-page: the authorization endpoint shows a page to pick the account instead of
// redirecting at once.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "testing/issuer.hpp"

namespace {

std::optional<int> port(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < 0 || value > 65535)
    return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  testing_issuer::Options options;
  // The development preset's issuer URL and client.
  options.port = 18081;
  options.client_id = "tesselin-dev-client";
  options.client_secret = "tesselin-dev-secret";
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--sign-in-page") == 0) {
      options.sign_in_page = true;
    } else if (std::strcmp(argv[i], "--port") == 0 && has_value && port(argv[i + 1])) {
      options.port = *port(argv[++i]);
    } else if (std::strcmp(argv[i], "--client-id") == 0 && has_value) {
      options.client_id = argv[++i];
    } else if (std::strcmp(argv[i], "--client-secret") == 0 && has_value) {
      options.client_secret = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--port N] [--client-id ID] [--client-secret SECRET] "
                   "[--sign-in-page]\n",
                   argv[0]);
      return 2;
    }
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::unique_ptr<testing_issuer::Issuer> issuer;
  try {
    issuer = std::make_unique<testing_issuer::Issuer>(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s (port %d)\n", e.what(), options.port);
    return 1;
  }
  std::fprintf(stderr, "stand-in issuer on %s\n", issuer->url().c_str());
  int sig = 0;
  sigwait(&stop_signals, &sig);
  issuer->stop();
  issuer->wait();
  return 0;
}
