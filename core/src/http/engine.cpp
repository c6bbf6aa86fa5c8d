#include "http/engine.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/text.hpp"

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

// Codes that curl follows when a Location comes with them.
bool is_followed_redirect(int code) {
  return code == 300 || code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Waiters that curl's callbacks woke. They are resumed once the loop is done with curl for the
// moment, so that a reader resumed for the headers mostly finds the whole small body there too
// and need not be woken a second time. Loop thread only.
thread_local std::vector<Waiter> t_ready;

// With t.mutex held.
void wake(Transfer& t) {
  if (t.waiter) {
    t_ready.push_back(std::move(*t.waiter));
    t.waiter.reset();
  }
}

void resume_ready() {
  auto ready = std::move(t_ready);
  t_ready.clear();
  for (auto& w : ready) std::move(w).resume();
}

// "scheme://host:port" of an absolute URL (the port filled in when the URL leaves it out).
std::optional<std::string> origin_of(CURLU* u) {
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  std::optional<std::string> out;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string h(host);
    std::transform(h.begin(), h.end(), h.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
    out = std::string(scheme) + "://" + h + ":" + port;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return out;
}

std::optional<std::string> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) out = origin_of(u);
  curl_url_cleanup(u);
  return out;
}

// Whether the Location of a redirect, taken against the URL being fetched, stays on the
// origin of the request.
bool stays_on_origin(Transfer& t, const std::string& location) {
  char* current = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current) {
    return false;
  }
  CURLU* u = curl_url();
  if (!u) return false;
  std::optional<std::string> target;
  if (curl_url_set(u, CURLUPART_URL, current, 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK) {
    target = origin_of(u);
  }
  curl_url_cleanup(u);
  auto own = origin_of(t.url);
  return target && own && *target == *own;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  t.last_activity = Clock::now();
  std::string_view line = std::string_view(data, len);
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
    auto location = std::find_if(t.block_headers.begin(), t.block_headers.end(),
                                 [](const auto& h) { return core::text::iequals(h.first, "location"); });
    if (code >= 100 && code < 200) {
      // interim reply; the real one follows
    } else if (t.follow_redirects && is_followed_redirect(code) &&
               location != t.block_headers.end()) {
      if (t.same_origin_redirects && !stays_on_origin(t, location->second)) {
        t.redirect_refused = true;
        return 0;  // ends the transfer before curl follows
      }
      t.saw_redirect = true;
    } else {
      t.status = code;
      t.reason = std::move(t.block_reason);
      t.headers = std::move(t.block_headers);
      t.headers_done = true;
      wake(t);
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
  return len;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  t.last_activity = Clock::now();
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
  wake(t);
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

void finish(Transfer& t, CURLcode code, bool timed_out = false) {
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
  wake(t);
}

}  // namespace

// A client's multi handle as the loop sees it. Loop thread only, once handed over.
struct Multi {
  CURLM* handle = nullptr;
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::optional<Clock::time_point> timer;  // when curl wants to be called for its timeouts
  bool listed = false;                     // among the loop's multis
};

namespace {

enum class Op { Add, Abort, Resume, Release, Close };

struct Command {
  Op op;
  std::shared_ptr<Multi> multi;
  std::shared_ptr<Transfer> transfer;
};

// The one loop thread. It is started on first use and runs for the rest of the process; it is
// never torn down, so nothing it holds is destroyed under it at exit.
class Loop {
 public:
  static Loop* get() {
    static Loop* const instance = start();
    return instance;
  }

  void post(Command c) {
    bool was_empty;
    {
      std::lock_guard lock(mutex_);
      was_empty = commands_.empty();
      commands_.push_back(std::move(c));
    }
    if (was_empty) {
      const std::uint64_t one = 1;
      // A failed write leaves the counter non-zero already: the loop is being woken anyway.
      [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }
  }

  // curl's socket callback: what it wants to hear about a socket of a multi handle.
  int watch(Multi* m, curl_socket_t s, int what) {
    if (what == CURL_POLL_REMOVE) {
      // Curl may report a socket gone only after it closed it, by when the number can be
      // another multi handle's socket; that one stays watched.
      if (auto it = watches_.find(s); it != watches_.end() && it->second.multi == m) forget(s);
      return 0;
    }
    std::uint32_t events = 0;
    if (what & CURL_POLL_IN) events |= EPOLLIN;
    if (what & CURL_POLL_OUT) events |= EPOLLOUT;
    auto it = watches_.find(s);
    if (it != watches_.end() && it->second.multi != m) {
      forget(s);  // a number reused behind our back; start afresh
      it = watches_.end();
    }
    epoll_event ev{};
    ev.events = events;
    if (it != watches_.end()) {
      ev.data.u64 = key(s, it->second.generation);
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, s, &ev) == 0) return 0;
      // A socket closed without word leaves epoll by itself; this is a new one by that number.
      if (errno != ENOENT) return -1;
      watches_.erase(it);
    }
    const std::uint32_t generation = ++generation_;
    ev.data.u64 = key(s, generation);
    int rc = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, s, &ev);
    if (rc != 0 && errno == EEXIST) rc = ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, s, &ev);
    if (rc != 0) return -1;
    watches_[s] = Watch{m, generation};
    return 0;
  }

  // Stops watching a socket before it is closed, so a later socket with the same number is
  // never taken for it.
  void forget(curl_socket_t s) {
    if (watches_.erase(s) > 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, s, nullptr);
  }

 private:
  struct Watch {
    Multi* multi;
    std::uint32_t generation;
  };

  static std::uint64_t key(curl_socket_t s, std::uint32_t generation) {
    return (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(s);
  }

  static Loop* start() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep < 0 || wake < 0) {
      if (ep >= 0) ::close(ep);
      if (wake >= 0) ::close(wake);
      return nullptr;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
      ::close(ep);
      ::close(wake);
      return nullptr;
    }
    auto* loop = new Loop(ep, wake);
    std::thread([loop] { loop->run(); }).detach();
    return loop;
  }

  Loop(int epoll_fd, int wake_fd) : epoll_fd_(epoll_fd), wake_fd_(wake_fd) {}

  static constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};

  void run() {
    // A peer that closes early must not raise SIGPIPE in the process; the write then just fails.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    std::vector<Command> batch;
    epoll_event events[64];
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        batch.swap(commands_);
      }
      for (auto& c : batch) apply(c);
      batch.clear();  // released transfers are freed here, on this thread

      const auto now = Clock::now();
      for (std::size_t i = 0; i < multis_.size(); ++i) {
        Multi& m = *multis_[i];
        if (m.timer && *m.timer <= now) {
          m.timer.reset();
          act(m, CURL_SOCKET_TIMEOUT, 0);
        }
        expire_idle(m);
      }
      resume_ready();

      const int n = ::epoll_wait(epoll_fd_, events, 64, wait_ms());
      for (int i = 0; i < n; ++i) {
        const std::uint64_t k = events[i].data.u64;
        if (k == kWakeKey) {
          std::uint64_t count;
          [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
          continue;
        }
        const auto s = static_cast<curl_socket_t>(static_cast<std::uint32_t>(k));
        auto it = watches_.find(s);
        // Gone, or another socket by now with the same number: the event was for the old one.
        if (it == watches_.end() || it->second.generation != (k >> 32)) continue;
        int mask = 0;
        if (events[i].events & EPOLLIN) mask |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
        act(*it->second.multi, s, mask);
      }
      resume_ready();
    }
  }

  // One call into curl for a socket (or for its timeouts), then what it finished.
  void act(Multi& m, curl_socket_t s, int mask) {
    int running = 0;
    if (curl_multi_socket_action(m.handle, s, mask, &running) != CURLM_OK) {
      // The multi handle itself failed; nothing in it can be trusted to go on.
      fail_all(m, CURLE_SEND_ERROR);
      return;
    }
    collect_done(m);
  }

  void apply(Command& c) {
    Multi& m = *c.multi;
    switch (c.op) {
      case Op::Add: {
        Transfer& t = *c.transfer;
        if (!m.listed) {
          multis_.push_back(c.multi);
          m.listed = true;
        }
        t.last_activity = Clock::now();
        if (curl_multi_add_handle(m.handle, t.easy) != CURLM_OK) {
          finish(t, CURLE_FAILED_INIT);
          return;
        }
        m.active.emplace(t.easy, c.transfer);
        return;
      }
      case Op::Abort:
      case Op::Release:
        drop(m, *c.transfer, CURLE_ABORTED_BY_CALLBACK);
        return;
      case Op::Resume: {
        Transfer& t = *c.transfer;
        if (!m.active.contains(t.easy)) return;
        {
          std::lock_guard lock(t.mutex);
          if (!t.paused) return;
          t.paused = false;
        }
        t.last_activity = Clock::now();
        // May call the write callback right here; the transfer mutex is not held.
        if (const CURLcode rc = curl_easy_pause(t.easy, CURLPAUSE_CONT); rc != CURLE_OK) {
          drop(m, t, rc);
          return;
        }
        collect_done(m);
        return;
      }
      case Op::Close: {
        fail_all(m, CURLE_ABORTED_BY_CALLBACK);
        std::erase(multis_, c.multi);
        // Closes the pooled connections; curl tells watch() about each socket first. A failure
        // here leaves no request to report it to.
        [[maybe_unused]] CURLMcode rc = curl_multi_cleanup(m.handle);
        m.handle = nullptr;
        std::erase_if(watches_, [&](const auto& w) {
          if (w.second.multi != &m) return false;
          ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, w.first, nullptr);
          return true;
        });
        return;
      }
    }
  }

  // Takes a running transfer off its multi handle and finishes it.
  void drop(Multi& m, Transfer& t, CURLcode code, bool timed_out = false) {
    auto it = m.active.find(t.easy);
    if (it == m.active.end()) return;
    auto keep = it->second;
    // Only fails for a handle that is not in this multi, which the map rules out.
    [[maybe_unused]] CURLMcode rc = curl_multi_remove_handle(m.handle, t.easy);
    m.active.erase(it);
    finish(t, code, timed_out);
  }

  void fail_all(Multi& m, CURLcode code) {
    std::vector<Transfer*> left;
    left.reserve(m.active.size());
    for (auto& [easy, t] : m.active) left.push_back(t.get());
    for (Transfer* t : left) drop(m, *t, code);
  }

  void collect_done(Multi& m) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m.handle, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode result = msg->data.result;
      auto it = m.active.find(easy);
      if (it == m.active.end()) continue;
      drop(m, *it->second, result);
    }
  }

  void expire_idle(Multi& m) {
    if (!m.idle_timeout || m.active.empty()) return;
    const auto now = Clock::now();
    std::vector<Transfer*> expired;
    for (auto& [easy, t] : m.active) {
      if (t->connected && !is_paused(*t) && now - t->last_activity >= *m.idle_timeout) {
        expired.push_back(t.get());
      }
    }
    for (Transfer* t : expired) drop(m, *t, CURLE_OPERATION_TIMEDOUT, true);
  }

  static bool is_paused(Transfer& t) {
    std::lock_guard lock(t.mutex);
    return t.paused;
  }

  // Until the next timeout of curl's or the next silence bound, or for ever.
  int wait_ms() {
    const auto now = Clock::now();
    std::optional<Clock::duration> wait;
    auto until = [&](Clock::time_point at) {
      const auto left = std::max(at - now, Clock::duration::zero());
      wait = wait ? std::min(*wait, left) : left;
    };
    for (auto& m : multis_) {
      if (m->timer) until(*m->timer);
      if (!m->idle_timeout) continue;
      for (auto& [easy, t] : m->active) {
        if (t->connected && !is_paused(*t)) until(t->last_activity + *m->idle_timeout);
      }
    }
    if (!wait) return -1;
    // Rounded up, so the loop does not wake just before the moment and spin.
    return static_cast<int>(std::min<std::int64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(*wait).count(), 60'000));
  }

  const int epoll_fd_;
  const int wake_fd_;
  std::mutex mutex_;
  std::vector<Command> commands_;
  // Loop thread only.
  std::vector<std::shared_ptr<Multi>> multis_;
  std::unordered_map<curl_socket_t, Watch> watches_;
  std::uint32_t generation_ = 0;
};

int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
  return Loop::get()->watch(static_cast<Multi*>(user), s, what);
}

int on_timer(CURLM*, long timeout_ms, void* user) {
  auto& m = *static_cast<Multi*>(user);
  if (timeout_ms < 0) {
    m.timer.reset();
  } else {
    m.timer = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

// curl closes a connection's socket through here, so the loop lets go of it first.
int on_close_socket(void*, curl_socket_t s) {
  Loop::get()->forget(s);
  return ::close(s);
}

}  // namespace

EasyPool::~EasyPool() {
  for (CURL* e : free_) curl_easy_cleanup(e);
}

CURL* EasyPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      CURL* e = free_.back();
      free_.pop_back();
      return e;
    }
  }
  return curl_easy_init();
}

void EasyPool::give(CURL* easy) {
  // Every option back to its default; the next request sets its own.
  curl_easy_reset(easy);
  std::lock_guard lock(mutex_);
  free_.push_back(easy);
}

Transfer::Transfer(std::shared_ptr<EasyPool> p) : pool(std::move(p)), easy(pool->take()) {}

// The handle is off its multi handle by now: it was never added, or it finished or was dropped
// there before the last reference went.
Transfer::~Transfer() {
  if (easy) pool->give(easy);
  if (header_list) curl_slist_free_all(header_list);
}

bool attach_callbacks(Transfer& t) {
  CURL* e = t.easy;
  return curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_connected) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_PREREQDATA, &t) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer) == CURLE_OK;
}

std::shared_ptr<Engine> Engine::create(std::optional<std::chrono::milliseconds> idle_timeout) {
  static std::once_flag global;
  static bool global_ok = false;
  std::call_once(global, [] { global_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!global_ok || !Loop::get()) return nullptr;
  auto m = std::make_shared<Multi>();
  m->idle_timeout = idle_timeout;
  m->handle = curl_multi_init();
  if (!m->handle) return nullptr;
  Multi* raw = m.get();
  if (curl_multi_setopt(m->handle, CURLMOPT_SOCKETFUNCTION, &on_socket) != CURLM_OK ||
      curl_multi_setopt(m->handle, CURLMOPT_SOCKETDATA, raw) != CURLM_OK ||
      curl_multi_setopt(m->handle, CURLMOPT_TIMERFUNCTION, &on_timer) != CURLM_OK ||
      curl_multi_setopt(m->handle, CURLMOPT_TIMERDATA, raw) != CURLM_OK) {
    // Not yet known to the loop, and it holds no socket: it can go right here.
    [[maybe_unused]] CURLMcode rc = curl_multi_cleanup(m->handle);
    return nullptr;
  }
  return std::shared_ptr<Engine>(new Engine(std::move(m)));
}

Engine::~Engine() {
  Loop::get()->post(Command{Op::Close, std::move(multi_), nullptr});
}

void Engine::add(std::shared_ptr<Transfer> t) {
  Loop::get()->post(Command{Op::Add, multi_, std::move(t)});
}
void Engine::abort(std::shared_ptr<Transfer> t) {
  Loop::get()->post(Command{Op::Abort, multi_, std::move(t)});
}
void Engine::resume(std::shared_ptr<Transfer> t) {
  Loop::get()->post(Command{Op::Resume, multi_, std::move(t)});
}
void Engine::release(std::shared_ptr<Transfer> t) {
  bool done;
  {
    std::lock_guard lock(t->mutex);
    done = t->finished;
  }
  // A finished transfer is off the multi handle already; only a running one needs the loop.
  if (!done) Loop::get()->post(Command{Op::Release, multi_, std::move(t)});
}

}  // namespace core::http::detail
