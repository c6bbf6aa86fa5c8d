#pragma once
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "test_support/text.hpp"
#include "testing/http_fixture.hpp"

namespace httplib {
class Server;
}

namespace http_fixture {

class RawServer;

struct Server::Impl {
  struct Route {
    std::vector<Reply> replies;
    std::size_t next = 0;
    Handler handler;
  };

  explicit Impl(Mode m);
  ~Impl();

  // Records the request and picks the scripted reply for it.
  Reply take(const RecordedRequest& request);
  // Blocks until release() or teardown; false at teardown.
  bool wait_released();
  // Sleeps, cut short by teardown; false at teardown.
  bool pause(std::chrono::milliseconds d);
  bool stopping() const;

  Mode mode;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<RecordedRequest> records;
  bool released = false;
  bool stop = false;

  int port = 0;
  std::string ca_pem;
  std::unique_ptr<httplib::Server> http;
  std::thread http_thread;
  std::unique_ptr<RawServer> raw;
};

// The Raw mode's server: one accepting thread, one thread per connection.
class RawServer {
 public:
  explicit RawServer(Server::Impl& owner);
  ~RawServer();  // closes the listener and joins every thread
  int port() const { return port_; }

 private:
  void accept_loop();
  void serve(int fd);

  Server::Impl& owner_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

std::string_view usual_reason(int status);
using test_support::iequals;

}  // namespace http_fixture
