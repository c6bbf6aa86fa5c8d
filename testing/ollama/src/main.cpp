// "ollama serve" for local runs and end-to-end tests: the stand-in server on OLLAMA_HOST
// (host:port, default 127.0.0.1:11434), keeping models under OLLAMA_MODELS. Like the real
// server it writes log lines to both outputs and runs a helper process of its own, so that
// stopping it means stopping a process tree.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/spawn.hpp"
#include "runtime/wait.hpp"
#include "testing/ollama_standin.hpp"

namespace {

std::mutex out_mutex;

void say(std::ostream& out, const std::string& line) {
  std::lock_guard lock(out_mutex);
  out << line << std::endl;
}

// The helper lives as long as the server; should the server be killed alone, it notices that
// it has been orphaned and ends soon after.
int run_helper(pid_t server) {
  while (::getppid() == server) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;
}

volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) {
  stop_requested = 1;
}

int serve() {
  std::string host = "127.0.0.1";
  int port = 11434;
  if (const char* h = std::getenv("OLLAMA_HOST"); h && *h) {
    std::string value = h;
    if (auto scheme = value.find("://"); scheme != std::string::npos)
      value = value.substr(scheme + 3);
    auto colon = value.rfind(':');
    if (colon == std::string::npos) {
      host = value;
    } else {
      host = value.substr(0, colon);
      port = std::stoi(value.substr(colon + 1));
    }
  }
  std::filesystem::path models;
  if (const char* m = std::getenv("OLLAMA_MODELS"); m && *m) {
    models = m;
  } else {
    const char* home = std::getenv("HOME");
    models = std::filesystem::path(home ? home : ".") / ".ollama" / "models";
  }

  ollama_standin::Options options;
  options.host = host;
  options.port = port;
  options.models_dir = models;
  options.log = [](const std::string& line) { say(std::cout, line); };

  std::unique_ptr<ollama_standin::Server> server;
  try {
    server = std::make_unique<ollama_standin::Server>(options);
  } catch (const std::exception& e) {
    say(std::cerr,
        std::string("Error: listen tcp ") + host + ":" + std::to_string(port) + ": " + e.what());
    return 1;
  }
  say(std::cerr,
      "time=2026-12-01T09:00:00.000Z level=INFO source=routes.go msg=\"models folder\" path=" +
          models.string());
  say(std::cerr, "time=2026-12-01T09:00:00.000Z level=INFO source=routes.go msg=\"Listening on " +
                     host + ":" + std::to_string(server->port()) + " (version 0.0.0-standin)\"");

  runtime::Command helper;
  helper.program = "/proc/self/exe";
  helper.args = {"runner", std::to_string(::getpid())};
  helper.stdin_mode = helper.stdout_mode = helper.stderr_mode = runtime::Command::Stdio::Null;
  auto child = runtime::spawn(helper);
  if (!child)
    say(std::cerr, "level=WARN msg=\"runner not started\" error=\"" + child.error() + "\"");

  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);
  while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  say(std::cerr, "level=INFO msg=\"shutting down\"");
  server->stop();
  if (child) {
    ::kill(child->pid, SIGTERM);
    (void)runtime::wait_for(child->pid);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "serve") return serve();
  if (command == "runner" && argc > 2) return run_helper(static_cast<pid_t>(std::stoi(argv[2])));
  if (command == "--version" || command == "-v") {
    std::cout << "ollama version is 0.0.0-standin" << std::endl;
    return 0;
  }
  std::cerr << "Usage: ollama serve   (a stand-in for tests and local runs)" << std::endl;
  return 1;
}
