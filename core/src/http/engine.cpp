#include "http/engine.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace core::http::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Body bytes held for a reader that has not caught up; past this curl is paused.
constexpr std::size_t kHighWater = std::size_t{1} << 20;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Codes that curl follows when a Location comes with them.
bool is_followed_redirect(int code) {
  return code == 300 || code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

void resume_outside(std::optional<Waiter>& w) {
  if (w) std::move(*w).resume();
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  t.last_activity = Clock::now();
  std::string_view line = std::string_view(data, len);
  std::optional<Waiter> w;
  {
    std::lock_guard lock(t.mutex);
    if (t.headers_done) return len;  // trailers
    if (line.starts_with("HTTP/")) {
      // "HTTP/1.1 404 Not Found" or curl's "HTTP/2 404 "
      t.block_headers.clear();
      t.block_reason.clear();
      t.block_status = 0;
      std::string_view rest = trim(line);
      auto sp = rest.find(' ');
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      sp = rest.find(' ');
      std::string_view code = rest.substr(0, sp);
      for (char c : code) {
        if (c < '0' || c > '9') break;
        t.block_status = t.block_status * 10 + (c - '0');
      }
      if (sp != std::string_view::npos) t.block_reason = std::string(trim(rest.substr(sp + 1)));
    } else if (trim(line).empty()) {
      const int code = t.block_status;
      bool has_location = std::any_of(t.block_headers.begin(), t.block_headers.end(),
                                      [](const auto& h) { return iequals(h.first, "location"); });
      if (code >= 100 && code < 200) {
        // interim reply; the real one follows
      } else if (t.follow_redirects && is_followed_redirect(code) && has_location) {
        t.saw_redirect = true;
      } else {
        t.status = code;
        t.reason = std::move(t.block_reason);
        t.headers = std::move(t.block_headers);
        t.headers_done = true;
        w = t.take_waiter();
      }
    } else if (line.front() == ' ' || line.front() == '\t') {
      if (!t.block_headers.empty()) {
        t.block_headers.back().second += ' ';
        t.block_headers.back().second += trim(line);
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t.block_headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                   std::string(trim(line.substr(colon + 1))));
    }
  }
  resume_outside(w);
  return len;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  t.last_activity = Clock::now();
  std::optional<Waiter> w;
  {
    std::lock_guard lock(t.mutex);
    if (!t.buffer.empty() && t.buffer.size() + len > kHighWater) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (!t.headers_done) {
      // A body without a header block we recognised: the status curl saw is final.
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      t.status = static_cast<int>(code);
      t.reason = std::move(t.block_reason);
      t.headers = std::move(t.block_headers);
      t.headers_done = true;
    }
    t.buffer.append(data, len);
    w = t.take_waiter();
  }
  resume_outside(w);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  if (ulnow != t.uploaded) {
    t.uploaded = ulnow;
    t.last_activity = Clock::now();
  }
  return 0;
}

// Called once a connection (new or reused) is ready and the request is about to go out.
int on_connected(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.connected = true;
  t.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

}  // namespace

Transfer::Transfer() : easy(curl_easy_init()) {}

Transfer::~Transfer() {
  if (easy) curl_easy_cleanup(easy);
  if (header_list) curl_slist_free_all(header_list);
}

void attach_callbacks(Transfer& t) {
  curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(t.easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(t.easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(t.easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(t.easy, CURLOPT_PREREQFUNCTION, &on_connected);
  curl_easy_setopt(t.easy, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(t.easy, CURLOPT_ERRORBUFFER, t.error_buffer);
}

std::shared_ptr<Engine> Engine::create(std::optional<std::chrono::milliseconds> idle_timeout) {
  static std::once_flag global;
  static bool global_ok = false;
  std::call_once(global, [] { global_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!global_ok) return nullptr;
  CURLM* multi = curl_multi_init();
  if (!multi) return nullptr;
  return std::shared_ptr<Engine>(new Engine(multi, idle_timeout));
}

Engine::Engine(CURLM* multi, std::optional<std::chrono::milliseconds> idle_timeout)
    : multi_(multi), idle_timeout_(idle_timeout) {
  thread_ = std::thread([this] { run(); });
}

Engine::~Engine() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // cannot happen by design; never join ourselves
  } else {
    thread_.join();
  }
  curl_multi_cleanup(multi_);
}

void Engine::submit(Op op, std::shared_ptr<Transfer> t) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(Command{op, std::move(t)});
  }
  curl_multi_wakeup(multi_);
}

void Engine::finish(Transfer& t, CURLcode code, bool timed_out) {
  std::optional<Waiter> w;
  {
    std::lock_guard lock(t.mutex);
    if (t.finished) return;
    t.finished = true;
    t.result = code;
    t.timed_out = timed_out;
    if (code == CURLE_OK && !t.headers_done) {
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      t.status = static_cast<int>(status);
      t.reason = std::move(t.block_reason);
      t.headers = std::move(t.block_headers);
      t.headers_done = t.status > 0;
      if (!t.headers_done) t.result = CURLE_RECV_ERROR;
    }
    w = t.take_waiter();
  }
  resume_outside(w);
}

// Takes a running transfer off the multi handle and finishes it.
void Engine::drop(Transfer& t, CURLcode code, bool timed_out) {
  auto it = active_.find(t.easy);
  if (it == active_.end()) return;
  auto keep = it->second;
  curl_multi_remove_handle(multi_, t.easy);
  active_.erase(it);
  finish(t, code, timed_out);
}

void Engine::apply(Command& c) {
  Transfer& t = *c.transfer;
  switch (c.op) {
    case Op::Add:
      t.last_activity = Clock::now();
      if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
        finish(t, CURLE_FAILED_INIT);
        return;
      }
      active_.emplace(t.easy, c.transfer);
      return;
    case Op::Abort:
    case Op::Release:
      drop(t, CURLE_ABORTED_BY_CALLBACK);
      return;
    case Op::Resume: {
      if (!active_.contains(t.easy)) return;
      {
        std::lock_guard lock(t.mutex);
        if (!t.paused) return;
        t.paused = false;
      }
      t.last_activity = Clock::now();
      // May call the write callback right here; the transfer mutex is not held.
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
      return;
    }
  }
}

void Engine::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active_.find(msg->easy_handle);
    if (it == active_.end()) continue;
    drop(*it->second, msg->data.result);
  }
}

void Engine::expire_idle() {
  if (!idle_timeout_) return;
  const auto now = Clock::now();
  std::vector<Transfer*> expired;
  for (auto& [easy, t] : active_) {
    bool paused;
    {
      std::lock_guard lock(t->mutex);
      paused = t->paused;
    }
    if (t->connected && !paused && now - t->last_activity >= *idle_timeout_) {
      expired.push_back(t.get());
    }
  }
  for (Transfer* t : expired) drop(*t, CURLE_OPERATION_TIMEDOUT, true);
}

int Engine::poll_timeout_ms() {
  auto wait = std::chrono::milliseconds(1000);
  if (idle_timeout_ && !active_.empty()) {
    const auto now = Clock::now();
    for (auto& [easy, t] : active_) {
      if (!t->connected) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t->last_activity +
                                                                        *idle_timeout_ - now);
      wait = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), wait);
    }
  }
  return static_cast<int>(wait.count());
}

void Engine::run() {
  // A peer that closes early must not raise SIGPIPE in the process; the write then just fails.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  for (;;) {
    std::deque<Command> batch;
    bool stop;
    {
      std::lock_guard lock(mutex_);
      batch.swap(commands_);
      stop = stopping_;
    }
    for (auto& c : batch) apply(c);
    batch.clear();  // released transfers are freed here, on this thread
    if (stop) break;
    int running = 0;
    curl_multi_perform(multi_, &running);
    collect_done();
    expire_idle();
    curl_multi_poll(multi_, nullptr, 0, poll_timeout_ms(), nullptr);
  }
  std::vector<Transfer*> left;
  for (auto& [easy, t] : active_) left.push_back(t.get());
  for (Transfer* t : left) drop(*t, CURLE_ABORTED_BY_CALLBACK);
}

}  // namespace core::http::detail
