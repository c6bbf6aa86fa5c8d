// "ollama serve" with a process tree of its own: SIDECAR_TREE_MODE "keep" leaves a child that
// outlives the server unless it is killed outright (as a server's model runners do), "daemon" a
// grandchild that called setsid and whose parent has ended. Either way the server itself is
// SIDECAR_TREE_SERVER, run with the same arguments (argv[0] included) in this process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Lives until SIGKILL: the usual ends are ignored and nothing watches the parent.
[[noreturn]] void linger(const char* what) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(sig, SIG_IGN);
  std::fprintf(stderr, "[tree] %s %d\n", what, static_cast<int>(::getpid()));
  std::fflush(stderr);
  for (;;) ::pause();
}

}  // namespace

int main(int, char** argv) {
  const char* server = std::getenv("SIDECAR_TREE_SERVER");
  const char* mode_text = std::getenv("SIDECAR_TREE_MODE");
  if (!server || !*server || !mode_text) {
    std::fprintf(stderr, "usage: SIDECAR_TREE_SERVER=... SIDECAR_TREE_MODE=keep|daemon %s serve\n",
                 argv[0]);
    return 2;
  }
  const std::string_view mode = mode_text;
  if (mode == "keep") {
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) linger("kept");
  } else if (mode == "daemon") {
    const pid_t middle = ::fork();
    if (middle < 0) return 1;
    if (middle == 0) {
      ::setsid();
      const pid_t daemon = ::fork();
      if (daemon == 0) linger("daemon");
      ::_exit(daemon < 0 ? 1 : 0);
    }
    ::waitpid(middle, nullptr, 0);
  } else {
    std::fprintf(stderr, "unknown SIDECAR_TREE_MODE %s\n", mode_text);
    return 2;
  }
  ::execv(server, argv);  // argv[0] stays: the program beside the application
  // NOLINTNEXTLINE(concurrency-mt-unsafe): this program has one thread
  std::fprintf(stderr, "exec %s: %s\n", server, std::strerror(errno));
  return 127;
}
