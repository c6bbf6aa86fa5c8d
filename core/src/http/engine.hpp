#pragma once
// The I/O side of the HTTP client. A client's curl multi handle is driven through curl's socket
// interface from the executor of the coroutines that use it: the handle keeps its own epoll set
// of curl's sockets and a timerfd for curl's timeouts, and that one epoll descriptor waits in
// the executor's reactor while a transfer runs. A request is started on the thread that sends
// it and its reply is read on a thread of its executor, so no exchange is handed to another
// thread and no thread is started for it. Every curl call on a multi handle, or on a transfer
// in it, is made with the handle's lock held.
#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/waiter.hpp"

namespace core::http::detail {

using Waiter = ::runtime::Waiter;

// Easy handles a client has done with, kept for its next requests: making one costs more than
// resetting one. They serve that one client only, so nothing of one pool's requests (its
// connections, its trust store) reaches another's.
class EasyPool {
 public:
  EasyPool() = default;
  ~EasyPool();
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;
  CURL* take();           // a reset handle, or a new one (null when curl has none to give)
  void give(CURL* easy);  // a handle no longer in any multi handle

 private:
  std::mutex mutex_;
  std::vector<CURL*> free_;
};

struct Transfer {
  explicit Transfer(std::shared_ptr<EasyPool> pool);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::shared_ptr<EasyPool> pool;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  std::string body;  // kept alive for CURLOPT_POSTFIELDS
  bool follow_redirects = true;
  bool same_origin_redirects = false;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Touched with the multi handle's lock held only.
  std::chrono::steady_clock::time_point last_activity{};
  bool connected = false;  // the silence bound runs from here; before it the connect bound
  curl_off_t uploaded = 0;
  int block_status = 0;
  std::string block_reason;
  std::vector<std::pair<std::string, std::string>> block_headers;

  // Shared with the reading coroutine; guarded by mutex (taken after the multi handle's lock).
  std::mutex mutex;
  bool headers_done = false;
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  bool saw_redirect = false;
  bool redirect_refused = false;  // a redirect to another origin ended the transfer
  std::string buffer;             // body bytes not yet taken by the reader
  bool paused = false;  // the write callback is holding curl back until the reader catches up
  bool finished = false;
  CURLcode result = CURLE_OK;
  bool timed_out = false;
  std::optional<Waiter> waiter;
};

struct Multi;

class Engine {
 public:
  // None when curl or the system cannot give us a multi handle and its descriptors.
  static std::shared_ptr<Engine> create(std::optional<std::chrono::milliseconds> idle_timeout);
  // Ends what still runs and closes the client's connections.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the transfer right here. `caller` is the sending coroutine's executor; an idle
  // client waits for its sockets there.
  void add(std::shared_ptr<Transfer> t, const boost::asio::any_io_executor& caller);
  // Ends the transfer if it still runs; it then finishes with CURLE_ABORTED_BY_CALLBACK.
  void abort(const std::shared_ptr<Transfer>& t);
  // The reader has drained the buffer: let curl deliver again.
  void resume(const std::shared_ptr<Transfer>& t);
  // The reader is gone: end the transfer if it still runs and let it go.
  void release(const std::shared_ptr<Transfer>& t);

  const std::shared_ptr<EasyPool>& pool() const { return pool_; }

 private:
  explicit Engine(std::shared_ptr<Multi> multi) : multi_(std::move(multi)) {}
  std::shared_ptr<Multi> multi_;
  std::shared_ptr<EasyPool> pool_ = std::make_shared<EasyPool>();
};

// Wires the callbacks of a prepared easy handle to its Transfer; false when curl refuses one.
bool attach_callbacks(Transfer& t);

}  // namespace core::http::detail
