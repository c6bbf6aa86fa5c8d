#pragma once
// The I/O side of the HTTP client. One loop thread for the whole process drives every client's
// curl multi handle through curl's socket interface (level-triggered epoll, one timer per multi
// handle), so making a client starts no thread. All curl calls on a multi handle or on a
// transfer in it happen on the loop thread; the awaiting coroutines hand their requests over in
// commands and are resumed through their waiters once there is something for them to see.
#include <curl/curl.h>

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

  // Touched by the loop thread only.
  std::chrono::steady_clock::time_point last_activity{};
  bool connected = false;  // the silence bound runs from here; before it the connect bound
  curl_off_t uploaded = 0;
  int block_status = 0;
  std::string block_reason;
  std::vector<std::pair<std::string, std::string>> block_headers;

  // Shared with the reading coroutine; guarded by mutex.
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
  // None when curl cannot give us a multi handle.
  static std::shared_ptr<Engine> create(std::optional<std::chrono::milliseconds> idle_timeout);
  // Hands the multi handle to the loop, which ends what still runs and closes its connections.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void add(std::shared_ptr<Transfer> t);
  // Ends the transfer if it still runs; it then finishes with CURLE_ABORTED_BY_CALLBACK.
  void abort(std::shared_ptr<Transfer> t);
  // The reader has drained the buffer: let curl deliver again.
  void resume(std::shared_ptr<Transfer> t);
  // The reader is gone: end the transfer if it still runs and let it go.
  void release(std::shared_ptr<Transfer> t);

  const std::shared_ptr<EasyPool>& pool() const { return pool_; }

 private:
  explicit Engine(std::shared_ptr<Multi> multi) : multi_(std::move(multi)) {}
  std::shared_ptr<Multi> multi_;
  std::shared_ptr<EasyPool> pool_ = std::make_shared<EasyPool>();
};

// Wires the callbacks of a prepared easy handle to its Transfer; false when curl refuses one.
bool attach_callbacks(Transfer& t);

}  // namespace core::http::detail
