#include "http/loop.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "http/transfer.hpp"

namespace core::http::detail {

namespace {

// The longest the loop sleeps when nothing asks for an earlier wake-up; a task wakes it.
constexpr int kIdleWaitMs = 60'000;

void wake(std::optional<runtime::Waiter> w) {
  if (w) std::move(*w).resume();
}

// When the silence bound of a transfer runs out: it runs once connected, and not while the
// reader holds curl back.
std::optional<Clock::time_point> silence_deadline(Transfer& t) {
  if (!t.silence_bound || !t.loop.connected) return std::nullopt;
  std::lock_guard lock(t.mutex);
  if (t.shared.paused) return std::nullopt;
  return t.loop.last_activity + *t.silence_bound;
}

}  // namespace

std::shared_ptr<Pool> Pool::make() {
  if (!Loop::get()) return nullptr;
  CURLSH* share = curl_share_init();
  if (!share) return nullptr;
  if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
    curl_share_cleanup(share);
    return nullptr;
  }
  return std::shared_ptr<Pool>(new Pool(share));
}

// Its transfers have all ended by now (each keeps its pool), so nothing uses the share.
Pool::~Pool() {
  Loop::get()->close(share_);
}

Loop* Loop::get() {
  // Never destroyed: clients may let go of their pools on any thread until the process ends.
  static Loop* const loop = []() -> Loop* {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    CURLM* multi = curl_multi_init();
    if (!multi) return nullptr;
    auto* made = new Loop(multi);
    try {
      std::thread([made] { made->run(); }).detach();
    } catch (const std::system_error&) {
      return nullptr;  // no thread to be had; the multi handle and loop are left unused
    }
    return made;
  }();
  return loop;
}

void Loop::post(std::function<void()> task) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = tasks_.empty();
    tasks_.push_back(std::move(task));
  }
  // A wake-up is on its way already when the queue held something.
  if (first) curl_multi_wakeup(multi_);
}

void Loop::start(std::shared_ptr<Transfer> t) {
  post([this, t = std::move(t)] {
    Transfer& x = *t;
    running_.emplace(&x, t);
    x.loop.last_activity = Clock::now();
    // The share is set here, on this thread, since curl counts its users without a lock.
    if (curl_easy_setopt(x.easy, CURLOPT_SHARE, x.pool->share()) != CURLE_OK ||
        curl_multi_add_handle(multi_, x.easy) != CURLM_OK) {
      end(x, CURLE_FAILED_INIT);
    }
  });
}

void Loop::resume(std::shared_ptr<Transfer> t) {
  post([this, t = std::move(t)] {
    if (!running_.contains(t.get())) return;
    {
      std::lock_guard lock(t->mutex);
      if (!t->shared.paused) return;
      t->shared.paused = false;
    }
    t->loop.last_activity = Clock::now();
    // May call the write callback right here.
    if (const CURLcode rc = curl_easy_pause(t->easy, CURLPAUSE_CONT); rc != CURLE_OK) end(*t, rc);
  });
}

void Loop::stop(std::shared_ptr<Transfer> t) {
  post([this, t = std::move(t)] {
    if (running_.contains(t.get())) end(*t, CURLE_ABORTED_BY_CALLBACK);
  });
}

void Loop::close(CURLSH* share) {
  // Closes the pool's connections. Only fails while a handle still uses the share, which
  // the pool's owners rule out.
  post([share] { [[maybe_unused]] CURLSHcode rc = curl_share_cleanup(share); });
}

void Loop::end(Transfer& t, CURLcode code) {
  // Only fails for a handle that is in no multi handle, and then there is nothing to undo.
  [[maybe_unused]] CURLMcode rc = curl_multi_remove_handle(multi_, t.easy);
  auto waiter = finish(t, code);
  curl_easy_cleanup(t.easy);  // its connection goes back to the client's pool
  t.easy = nullptr;
  const auto keep = std::move(running_.at(&t));
  running_.erase(&t);
  wake(std::move(waiter));
}

void Loop::end_all(CURLcode code) {
  std::vector<Transfer*> all;
  all.reserve(running_.size());
  for (auto& [t, owner] : running_) all.push_back(t);
  for (Transfer* t : all) end(*t, code);
}

void Loop::end_silent() {
  const auto now = Clock::now();
  std::vector<Transfer*> silent;
  for (auto& [t, owner] : running_) {
    if (auto at = silence_deadline(*t); at && *at <= now) silent.push_back(t);
  }
  for (Transfer* t : silent) end(*t, kSilence);
}

int Loop::poll_timeout_ms() {
  std::optional<Clock::time_point> first;
  for (auto& [t, owner] : running_) {
    if (auto at = silence_deadline(*t)) first = first ? std::min(*first, *at) : *at;
  }
  if (!first) return kIdleWaitMs;
  // Rounded up, so the loop does not wake a moment early and find nothing due.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, kIdleWaitMs));
}

void Loop::run() {
  // Curl writes to its sockets on this thread. A peer that closes early must not raise
  // SIGPIPE in the process; the write then just fails.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  pthread_setname_np(pthread_self(), "http-io");

  std::vector<std::function<void()>> tasks;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
    tasks.clear();

    int running = 0;
    // A failing multi handle leaves nothing in it that can be trusted to go on.
    if (curl_multi_perform(multi_, &running) != CURLM_OK) end_all(CURLE_SEND_ERROR);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const CURLcode result = msg->data.result;
      char* owner = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &owner);
      auto* t = static_cast<Transfer*>(static_cast<void*>(owner));
      if (running_.contains(t)) end(*t, result);
    }
    end_silent();
    // One wake-up per round: a reader woken for the headers mostly finds the whole small
    // body there too.
    for (auto& [t, owner] : running_) wake(take_changed(*t));

    if (curl_multi_poll(multi_, nullptr, 0, poll_timeout_ms(), nullptr) != CURLM_OK) {
      end_all(CURLE_SEND_ERROR);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // not a busy loop meanwhile
    }
  }
}

}  // namespace core::http::detail
