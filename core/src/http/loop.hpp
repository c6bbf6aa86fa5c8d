#pragma once
// The process's one I/O thread, curl's own model: one multi handle holds every transfer of
// every client, and the thread drives it with curl_multi_perform and curl_multi_poll. Other
// threads never call curl on a transfer once it has started: they hand the loop a task and
// wake it with curl_multi_wakeup. Waiting coroutines are resumed on their own executors.
#include <curl/curl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace core::http::detail {

struct Transfer;

// One client's connection pool: a curl share handle whose connection cache the client's
// transfers use, so that no other client's requests go over its connections. The last owner
// may let go of it on any thread; the loop then closes it with its connections.
class Pool {
 public:
  static std::shared_ptr<Pool> make();  // null when curl has none to give
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  CURLSH* share() const { return share_; }

 private:
  explicit Pool(CURLSH* share) : share_(share) {}
  CURLSH* share_;
};

class Loop {
 public:
  // The process's loop, its thread started on first use; null when curl cannot be set up.
  static Loop* get();

  // Starts the transfer; its waiter is resumed as the reply arrives.
  void start(std::shared_ptr<Transfer> t);
  // The reader has taken the buffered body: let curl deliver again.
  void resume(std::shared_ptr<Transfer> t);
  // The reader is gone: end the transfer if it still runs.
  void stop(std::shared_ptr<Transfer> t);
  // The last owner of a pool let go of it.
  void close(CURLSH* share);

 private:
  explicit Loop(CURLM* multi) : multi_(multi) {}
  void post(std::function<void()> task);
  void run();
  void end(Transfer& t, CURLcode code);
  void end_all(CURLcode code);
  void end_silent();
  int poll_timeout_ms();

  CURLM* const multi_;
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;  // under mutex_
  // The loop thread's: the transfers in the multi handle, by their own address.
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> running_;
};

}  // namespace core::http::detail
