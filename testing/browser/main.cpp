// A browser for $BROWSER in local runs and tests: loads the URL it is given and follows the
// issuer's redirect to the sign-in's listener. With --detach it returns at once, as a browser
// that hands the URL to a running instance does.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "testing/browser.hpp"

int main(int argc, char** argv) {
  bool detach = false;
  std::string url;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--detach") == 0) {
      detach = true;
    } else {
      url = argv[i];
    }
  }
  if (url.empty()) {
    std::fprintf(stderr, "usage: tesselin-stand-in-browser [--detach] URL\n");
    return 2;
  }
  if (detach) {
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid > 0) return 0;
    setsid();
  }
  const auto v = testing_browser::visit(url);
  if (!v.callback) {
    std::fprintf(stderr, "stand-in browser: no page from the redirect\n");
    return 1;
  }
  std::fprintf(stderr, "stand-in browser: %d\n", v.callback->status);
  return 0;
}
