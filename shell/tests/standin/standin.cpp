// A stand-in child program for the process-launch tests. The first argument picks what it does.
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
void out(const char* s) {
  (void)!::write(1, s, std::strlen(s));
}
void err(const char* s) {
  (void)!::write(2, s, std::strlen(s));
}
}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "crlf") {
    out("abc\r\nsecond\n");
  } else if (mode == "progress") {
    out("10%\r20%\r30%");
  } else if (mode == "invalid") {
    out("a\xff"
        "b\n");
  } else if (mode == "blanks") {
    out("   \n  x  \n");
  } else if (mode == "both") {
    out("to out\n");
    err("to err\n");
  } else if (mode == "exit1") {
    out("bye\n");
    return 1;
  } else if (mode == "env") {
    const char* value = argc > 2 ? std::getenv(argv[2]) : nullptr;
    out(value ? value : "(unset)");
    out("\n");
  } else if (mode == "args") {
    for (int i = 2; i < argc; ++i) {
      out(argv[i]);
      out("\n");
    }
  } else if (mode == "stdin") {
    char buffer[256];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    out("stdin closed\n");
  } else if (mode == "grandchild") {
    // The grandchild reports its pid and sleeps; both hold the pipes open.
    pid_t pid = ::fork();
    if (pid == 0) {
      std::string line = "grandchild " + std::to_string(::getpid()) + "\n";
      out(line.c_str());
      ::sleep(60);
      return 0;
    }
    ::sleep(60);
  } else if (mode == "orphan") {
    // Ends at once and leaves a child behind that holds the pipes open.
    pid_t pid = ::fork();
    if (pid == 0) {
      std::string line = "left " + std::to_string(::getpid()) + "\n";
      out(line.c_str());
      ::sleep(60);
      return 0;
    }
    // The child's line first, so that the test knows whom to look for.
    ::usleep(100 * 1000);
    out("parent done\n");
    return 1;
  } else if (mode == "group") {
    std::string line = std::to_string(::getpgrp()) + " " + std::to_string(::getpid()) + "\n";
    out(line.c_str());
  } else {
    err("unknown mode\n");
    return 2;
  }
  return 0;
}
