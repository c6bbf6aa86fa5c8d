#pragma once
// The I/O side of the HTTP client: one thread per client drives a curl multi handle, and the
// transfers hand their progress to the awaiting coroutines through Transfer's shared state.
#include <curl/curl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/waiter.hpp"

namespace core::http::detail {

using Waiter = ::runtime::Waiter;

struct Transfer {
  Transfer();
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  std::string body;  // kept alive for CURLOPT_POSTFIELDS
  bool follow_redirects = true;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Touched by the I/O thread only.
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
  std::string buffer;   // body bytes not yet taken by the reader
  bool paused = false;  // the write callback is holding curl back until the reader catches up
  bool finished = false;
  CURLcode result = CURLE_OK;
  bool timed_out = false;
  std::optional<Waiter> waiter;

  // With mutex held: the waiter to resume once the mutex is released.
  std::optional<Waiter> take_waiter() { return std::exchange(waiter, std::nullopt); }
};

class Engine {
 public:
  // None when curl cannot give us a multi handle.
  static std::shared_ptr<Engine> create(std::optional<std::chrono::milliseconds> idle_timeout);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void add(std::shared_ptr<Transfer> t) { submit(Op::Add, std::move(t)); }
  // Ends the transfer if it still runs; it then finishes with CURLE_ABORTED_BY_CALLBACK.
  void abort(std::shared_ptr<Transfer> t) { submit(Op::Abort, std::move(t)); }
  // The reader has drained the buffer: let curl deliver again.
  void resume(std::shared_ptr<Transfer> t) { submit(Op::Resume, std::move(t)); }
  // The reader is gone: end the transfer and free it on the I/O thread.
  void release(std::shared_ptr<Transfer> t) { submit(Op::Release, std::move(t)); }

 private:
  enum class Op { Add, Abort, Resume, Release };
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };

  Engine(CURLM* multi, std::optional<std::chrono::milliseconds> idle_timeout);
  void submit(Op op, std::shared_ptr<Transfer> t);
  void run();
  void apply(Command& c);
  void finish(Transfer& t, CURLcode code, bool timed_out = false);
  void drop(Transfer& t, CURLcode code, bool timed_out = false);
  void collect_done();
  void expire_idle();
  int poll_timeout_ms();

  CURLM* multi_;
  std::optional<std::chrono::milliseconds> idle_timeout_;
  std::mutex mutex_;
  std::deque<Command> commands_;
  bool stopping_ = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // I/O thread only
  std::thread thread_;
};

// Wires the callbacks of a prepared easy handle to its Transfer.
void attach_callbacks(Transfer& t);

}  // namespace core::http::detail
