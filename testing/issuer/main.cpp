// The stand-in issuer as a program, for the local stack:
//   tesselin-stand-in-issuer [--port N] [--client-id ID] [--client-secret SECRET]
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "testing/issuer.hpp"

int main(int argc, char** argv) {
  testing_issuer::Options options;
  // The development preset's issuer URL and client.
  options.port = 18081;
  options.client_id = "tesselin-dev-client";
  options.client_secret = "tesselin-dev-secret";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) {
      options.port = std::stoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--client-id") == 0) {
      options.client_id = argv[i + 1];
    } else if (std::strcmp(argv[i], "--client-secret") == 0) {
      options.client_secret = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--client-id ID] [--client-secret SECRET]\n",
                   argv[0]);
      return 2;
    }
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  testing_issuer::Issuer issuer(options);
  std::fprintf(stderr, "stand-in issuer on %s\n", issuer.url().c_str());
  int sig = 0;
  sigwait(&stop_signals, &sig);
  issuer.stop();
  issuer.wait();
  return 0;
}
