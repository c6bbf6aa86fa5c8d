#pragma once
// Runs a bound cpp-httplib server on a thread of its own.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace test_support {

// Starts the server's loop and returns once it runs: cpp-httplib's stop() does nothing before
// that, so a server stopped earlier would never end. The wait has no bound, since a loaded
// machine may take long to schedule the thread; it ends too should the loop return at once.
template <class Server>
std::thread listen_in_background(Server& server) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([&server, ended] {
    server.listen_after_bind();
    ended->store(true);
  });
  while (!server.is_running() && !ended->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return thread;
}

}  // namespace test_support
