#include "http/engine.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "core/text.hpp"

namespace core::http::detail {

namespace asio = boost::asio;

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

// Waiters that curl's callbacks woke on this thread. They are resumed once the multi handle's
// lock is let go, so that a reader resumed for the headers mostly finds the whole small body
// there too and need not be woken a second time.
thread_local std::vector<Waiter> t_ready;

// With t.mutex held.
void wake(Transfer& t) {
  if (t.waiter) {
    t_ready.push_back(std::move(*t.waiter));
    t.waiter.reset();
  }
}

// `here`: the executor the caller runs on as a plain handler, whose own waiters may run in place.
void resume_ready(const asio::any_io_executor* here = nullptr) {
  auto ready = std::move(t_ready);
  t_ready.clear();
  for (auto& w : ready) {
    if (here) {
      std::move(w).resume_from(*here);
    } else {
      std::move(w).resume();
    }
  }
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
    auto location = std::find_if(t.block_headers.begin(), t.block_headers.end(), [](const auto& h) {
      return core::text::iequals(h.first, "location");
    });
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

constexpr std::uint64_t kTimerKey = ~std::uint64_t{0};

// Curl writes to its sockets on whichever thread drives it. A peer that closes early must not
// raise SIGPIPE in the process; the write then just fails.
void block_sigpipe() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  blocked = true;
}

// An epoll set for curl's sockets (level-triggered) with a timer in it for curl's timeouts and
// the silence bounds, and the set as one descriptor in the reactor of one executor.
class ReactorSet {
 public:
  ReactorSet() = default;
  ReactorSet(ReactorSet&& other) noexcept { *this = std::move(other); }
  ReactorSet& operator=(ReactorSet&& other) noexcept {
    std::swap(epoll_fd, other.epoll_fd);
    std::swap(timer_fd, other.timer_fd);
    std::swap(armed, other.armed);
    std::swap(wait, other.wait);
    return *this;
  }
  // Only while the executor's context is alive (its gate held open), or for a set that never
  // got into a reactor.
  ~ReactorSet() {
    if (wait) {
      [[maybe_unused]] int fd = wait->release();  // closed below, as ours
    }
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (timer_fd >= 0) ::close(timer_fd);
  }

  // A new set waiting in `ex`'s reactor; an empty one when the system has no descriptors left.
  static ReactorSet open(const asio::any_io_executor& ex) {
    ReactorSet set;
    set.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    set.timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (set.epoll_fd < 0 || set.timer_fd < 0) return {};
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTimerKey;
    if (::epoll_ctl(set.epoll_fd, EPOLL_CTL_ADD, set.timer_fd, &ev) != 0) return {};
    auto wait = std::make_unique<asio::posix::stream_descriptor>(ex);
    boost::system::error_code ec;
    wait->assign(set.epoll_fd, ec);
    if (ec) return {};
    set.wait = std::move(wait);
    return set;
  }

  explicit operator bool() const { return wait != nullptr; }

  // The set of a context that is gone: its descriptor can be neither used nor destroyed any
  // more, so it is kept, still reachable, for the rest of the process; the files are closed.
  void abandon() {
    static std::mutex mutex;
    static auto* const kept = new std::vector<std::unique_ptr<asio::posix::stream_descriptor>>();
    if (wait) {
      std::lock_guard lock(mutex);
      kept->push_back(std::move(wait));
    }
    *this = ReactorSet();  // closes them as this old value goes
  }

  int epoll_fd = -1;
  int timer_fd = -1;
  std::optional<Clock::time_point> armed;  // when the timer fires, if it is set
  std::unique_ptr<asio::posix::stream_descriptor> wait;
};

// Each context keeps the set of the last client that let go of one, for the next client that
// starts there: a worker makes a new client for every pass, and opening a set and putting it
// into the reactor costs more system calls than the whole rest of a pass's set-up.
class SpareSet final : public asio::execution_context::service {
 public:
  using key_type = SpareSet;
  static inline asio::execution_context::id id;

  explicit SpareSet(asio::execution_context& context)
      : asio::execution_context::service(context), gate_(runtime::detail::gate_of(context)) {}

  // The context's gate, held open while a set of the context is used.
  const std::shared_ptr<runtime::detail::Gate>& gate() const { return gate_; }

  // The spare when it waits in `ex`'s reactor; otherwise an empty set.
  ReactorSet take(const asio::any_io_executor& ex) {
    std::lock_guard lock(mutex_);
    if (!spare_ || spare_.wait->get_executor() != ex) return {};
    return std::move(spare_);
  }

  // A set with none of curl's sockets in it. The context is alive (its gate held open).
  void give(ReactorSet set) {
    ReactorSet old;
    {
      std::lock_guard lock(mutex_);
      old = std::move(shut_ ? set : spare_);
      if (!shut_) spare_ = std::move(set);
    }
  }  // the one not kept closes here, outside the lock

 private:
  void shutdown() override {
    ReactorSet old;
    std::lock_guard lock(mutex_);
    shut_ = true;
    old = std::move(spare_);
  }

  const std::shared_ptr<runtime::detail::Gate> gate_;
  std::mutex mutex_;
  bool shut_ = false;
  ReactorSet spare_;
};

// A socket of curl's and its place in the epoll set. One that curl stops asking about stays in
// the set, unwanted, as long as it stays quiet: a pooled connection is asked about again with
// the next request, and then it needs no removal and new addition.
struct Watch {
  std::uint32_t generation = 0;  // of its key, so events of an earlier socket by that number
                                 // are told apart; 0 while not in the set
  std::uint32_t events = 0;      // what the set waits for
  bool wanted = false;           // curl asks about it now
  // Opened through on_open_socket and so closed only through on_close_socket: the number is
  // that socket until then. Others (curl's name resolver's) can be closed without word.
  bool ours = false;
};

std::uint64_t key(curl_socket_t s, std::uint32_t generation) {
  return (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(s);
}

// Generations are counted for the whole process, so that a key left behind in a spare set by
// an earlier client never matches a socket of the next one.
std::uint32_t next_generation() {
  static std::atomic<std::uint32_t> counter{0};
  std::uint32_t g = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return g != 0 ? g : counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// A client's multi handle and what drives it.
struct Multi {
  Multi() = default;
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  std::mutex mutex;
  CURLM* handle = nullptr;
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::weak_ptr<Multi> self;

  // With mutex held.
  bool closed = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::unordered_map<curl_socket_t, Watch> watches;
  std::optional<Clock::time_point> deadline;  // when curl wants to be called for its timeouts
  // `set` waits in the reactor of `home`, the executor of the coroutine that ended the last
  // idle spell, and is kept over idle spells for the next request from there. It is touched
  // only while the gate of home's context is open.
  asio::any_io_executor home;
  SpareSet* home_spares = nullptr;
  std::shared_ptr<runtime::detail::Gate> home_gate;
  ReactorSet set;
  bool waiting = false;
  std::uint64_t wait_round = 0;  // the end of a wait from an earlier round means nothing
};

namespace {

// ---- curl's callbacks into the multi handle; they run inside our curl calls, lock held ----

// Stops watching a socket before it is closed, so a later socket with the same number is
// never taken for it.
void forget(Multi& m, curl_socket_t s) {
  auto it = m.watches.find(s);
  if (it == m.watches.end()) return;
  if (it->second.generation != 0) ::epoll_ctl(m.set.epoll_fd, EPOLL_CTL_DEL, s, nullptr);
  m.watches.erase(it);
}

int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
  auto& m = *static_cast<Multi*>(user);
  auto it = m.watches.find(s);
  if (what == CURL_POLL_REMOVE) {
    if (it == m.watches.end()) return 0;
    if (it->second.ours) {
      it->second.wanted = false;  // most likely a pooled connection, soon asked about again
    } else {
      // Not a connection (the name resolver's): it is done. Curl may report it gone only after
      // it closed it; the set has let go of it by itself then, and holds no other socket by
      // that number.
      forget(m, s);
    }
    return 0;
  }
  epoll_event ev{};
  if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
  if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
  if (it != m.watches.end() && it->second.generation != 0) {
    Watch& w = it->second;
    // One of our own sockets cannot have changed under its number.
    if (w.ours && w.events == ev.events) {
      w.wanted = true;
      return 0;
    }
    ev.data.u64 = key(s, w.generation);
    if (::epoll_ctl(m.set.epoll_fd, EPOLL_CTL_MOD, s, &ev) == 0) {
      w.events = ev.events;
      w.wanted = true;
      return 0;
    }
    // A socket closed without word leaves epoll by itself; this is a new one by that number.
    if (errno != ENOENT) return -1;
    w.generation = 0;
    w.ours = false;
  }
  const std::uint32_t generation = next_generation();
  ev.data.u64 = key(s, generation);
  int rc = ::epoll_ctl(m.set.epoll_fd, EPOLL_CTL_ADD, s, &ev);
  if (rc != 0 && errno == EEXIST) rc = ::epoll_ctl(m.set.epoll_fd, EPOLL_CTL_MOD, s, &ev);
  if (rc != 0) return -1;
  Watch& w = m.watches[s];
  w.generation = generation;
  w.events = ev.events;
  w.wanted = true;
  return 0;
}

// Curl's own way of opening a connection's socket, noted so that the number is known to be
// that socket until on_close_socket.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& m = *static_cast<Multi*>(user);
  const curl_socket_t s = ::socket(address->family, address->socktype, address->protocol);
  if (s == CURL_SOCKET_BAD) return s;
  // The number was another socket's, closed without word: the set has let go of that one.
  m.watches.erase(s);
  m.watches[s].ours = true;
  return s;
}

int on_timer(CURLM*, long timeout_ms, void* user) {
  auto& m = *static_cast<Multi*>(user);
  if (timeout_ms < 0) {
    m.deadline.reset();
  } else {
    m.deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

// Curl closes a connection's socket through here, so the epoll set lets go of it first.
int on_close_socket(void* user, curl_socket_t s) {
  forget(*static_cast<Multi*>(user), s);
  return ::close(s);
}

// ---- driving the multi handle; lock held ----

bool is_paused(Transfer& t) {
  std::lock_guard lock(t.mutex);
  return t.paused;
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

// Curl's timeouts that are due. Most are due at once (a transfer just added, a connection
// just made), so they run right here instead of one more trip through the reactor; a few
// rounds at most, and the timer takes what is left.
void run_due(Multi& m) {
  for (int round = 0; round < 8 && m.deadline && *m.deadline <= Clock::now(); ++round) {
    m.deadline.reset();
    act(m, CURL_SOCKET_TIMEOUT, 0);
  }
}

// The silence bound runs once a transfer is connected, and not while its reader holds it back.
bool silence_counts(Transfer& t) {
  return t.connected && !is_paused(t);
}

void expire_idle(Multi& m) {
  if (!m.idle_timeout || m.active.empty()) return;
  const auto now = Clock::now();
  std::vector<Transfer*> expired;
  for (auto& [easy, t] : m.active) {
    if (silence_counts(*t) && now - t->last_activity >= *m.idle_timeout) {
      expired.push_back(t.get());
    }
  }
  for (Transfer* t : expired) drop(m, *t, CURLE_OPERATION_TIMEDOUT, true);
}

// The next moment something must happen without a socket saying so: curl's timeout or the
// earliest silence bound.
std::optional<Clock::time_point> next_deadline(Multi& m) {
  std::optional<Clock::time_point> at = m.deadline;
  if (!m.idle_timeout) return at;
  for (auto& [easy, t] : m.active) {
    if (!silence_counts(*t)) continue;
    const auto bound = t->last_activity + *m.idle_timeout;
    at = at ? std::min(*at, bound) : bound;
  }
  return at;
}

bool arm(Multi& m, Clock::time_point at) {
  // steady_clock is CLOCK_MONOTONIC; a zero value would disarm the timer instead.
  const auto ns = std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
  itimerspec expiry{};
  expiry.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  expiry.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (::timerfd_settime(m.set.timer_fd, TFD_TIMER_ABSTIME, &expiry, nullptr) != 0) return false;
  m.set.armed = at;
  return true;
}

void on_ready(const std::weak_ptr<Multi>& weak, std::uint64_t round,
              const boost::system::error_code& ec);

// Puts the epoll set into home's reactor until something in it is ready.
bool start_waiting(Multi& m) {
  std::lock_guard gate(m.home_gate->mutex);
  if (!m.home_gate->open) return false;
  const std::uint64_t round = ++m.wait_round;
  m.waiting = true;
  m.set.wait->async_wait(
      asio::posix::descriptor_base::wait_read,
      [weak = m.self, round](const boost::system::error_code& ec) { on_ready(weak, round, ec); });
  return true;
}

// Nothing runs: a wait left in the reactor would keep its context busy for nothing.
void stop_waiting(Multi& m) {
  if (!m.waiting) return;
  m.waiting = false;
  ++m.wait_round;
  std::lock_guard gate(m.home_gate->mutex);
  boost::system::error_code ignored;
  if (m.home_gate->open) m.set.wait->cancel(ignored);
}

// Hands the set back to home's context for the next client there. Pooled connections leave
// it first; a later request puts them into the next set.
void release_set(Multi& m) {
  if (!m.set) return;
  stop_waiting(m);
  for (auto& [s, w] : m.watches) {
    if (w.generation == 0) continue;
    ::epoll_ctl(m.set.epoll_fd, EPOLL_CTL_DEL, s, nullptr);
    w.generation = 0;
  }
  std::lock_guard gate(m.home_gate->mutex);
  if (m.home_gate->open) {
    m.home_spares->give(std::move(m.set));
  } else {
    m.set.abandon();
  }
  m.set = ReactorSet();
}

// The executor of a request that ends an idle spell becomes home, and the set waits there.
bool rehome(Multi& m, const asio::any_io_executor& caller) {
  if (m.set && m.home == caller) {
    // The same executor, unless its context is gone and a new one took its place in memory.
    std::lock_guard gate(m.home_gate->mutex);
    if (m.home_gate->open) return true;
  }
  release_set(m);
  // The caller runs on this context, so it is alive here.
  m.home = caller;
  m.home_spares = &asio::use_service<SpareSet>(asio::query(caller, asio::execution::context));
  m.home_gate = m.home_spares->gate();
  m.set = m.home_spares->take(caller);
  if (!m.set) m.set = ReactorSet::open(caller);
  return static_cast<bool>(m.set);
}

// After every round of curl calls: due timeouts, silence bounds, then the timer and the wait
// for what comes next, or no wait at all once nothing runs.
void settle(Multi& m) {
  run_due(m);
  expire_idle(m);
  if (m.active.empty()) {
    stop_waiting(m);
    return;
  }
  const auto at = next_deadline(m);
  // A timer set too early only wakes us to look again; one set too late would miss a bound.
  const bool timer_ok = !at || (m.set.armed && *m.set.armed <= *at) || arm(m, *at);
  if (!timer_ok || (!m.waiting && !start_waiting(m))) {
    fail_all(m, CURLE_SEND_ERROR);
    stop_waiting(m);
  }
}

// What epoll says of a socket, in curl's words.
int curl_mask(std::uint32_t events) {
  int mask = 0;
  if (events & EPOLLIN) mask |= CURL_CSELECT_IN;
  if (events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
  if (events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
  return mask;
}

// When the one thing in the set is one wanted socket and the timer is not due, a wake-up can
// only be for that socket: it and the mask to tell curl.
std::optional<std::pair<curl_socket_t, int>> sole_socket(Multi& m) {
  if (m.watches.size() != 1 || (m.set.armed && *m.set.armed <= Clock::now())) {
    return std::nullopt;
  }
  const auto& [s, w] = *m.watches.begin();
  if (!w.wanted || w.generation == 0) return std::nullopt;
  return std::pair{s, curl_mask(w.events)};
}

// What the set says is ready, each told to curl.
void take_events(Multi& m) {
  epoll_event events[64];
  const int n = ::epoll_wait(m.set.epoll_fd, events, 64, 0);
  for (int i = 0; i < n; ++i) {
    const std::uint64_t k = events[i].data.u64;
    if (k == kTimerKey) {
      std::uint64_t count;
      [[maybe_unused]] auto r = ::read(m.set.timer_fd, &count, sizeof count);
      m.set.armed.reset();
      continue;
    }
    const auto s = static_cast<curl_socket_t>(static_cast<std::uint32_t>(k));
    auto it = m.watches.find(s);
    // Gone, or another socket by now with the same number: the event was for the old one.
    if (it == m.watches.end() || it->second.generation != (k >> 32)) continue;
    if (!it->second.wanted) {
      // A pooled connection that speaks (or closes) unasked: out of the set, so it does not
      // wake us again; curl finds out when it next looks at the connection.
      forget(m, s);
      continue;
    }
    act(m, s, curl_mask(events[i].events));
  }
}

void on_ready(const std::weak_ptr<Multi>& weak, std::uint64_t round,
              const boost::system::error_code& ec) {
  const auto owner = weak.lock();
  if (!owner) return;
  Multi& m = *owner;
  block_sigpipe();
  asio::any_io_executor here;
  {
    std::lock_guard lock(m.mutex);
    if (m.closed || round != m.wait_round) return;
    here = m.home;  // the wait's own executor, which this runs on
    m.waiting = false;
    if (ec) {
      fail_all(m, CURLE_SEND_ERROR);
    } else if (const auto only = sole_socket(m)) {
      // The set holds nothing else that could have woken us: no need to ask it what.
      act(m, only->first, only->second);
    } else {
      take_events(m);
    }
    settle(m);
  }
  // A reader on this executor goes on right here, not after another round of the scheduler.
  resume_ready(&here);
}

}  // namespace

Multi::~Multi() {
  // Normally the engine has closed everything; this covers a half-made one.
  if (handle) {
    [[maybe_unused]] CURLMcode rc = curl_multi_cleanup(handle);
  }
  release_set(*this);
}

EasyPool::~EasyPool() {
  for (CURL* e : free_) {
    // A reset handle would have curl's cleanup swap the SIGPIPE handler out and back.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_cleanup(e);
  }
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
         curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer) == CURLE_OK;
}

std::shared_ptr<Engine> Engine::create(std::optional<std::chrono::milliseconds> idle_timeout) {
  static std::once_flag global;
  static bool global_ok = false;
  std::call_once(global, [] { global_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!global_ok) return nullptr;
  auto m = std::make_shared<Multi>();
  m->self = m;
  m->idle_timeout = idle_timeout;
  m->handle = curl_multi_init();
  if (!m->handle) return nullptr;
  Multi* raw = m.get();
  if (curl_multi_setopt(m->handle, CURLMOPT_SOCKETFUNCTION, &on_socket) != CURLM_OK ||
      curl_multi_setopt(m->handle, CURLMOPT_SOCKETDATA, raw) != CURLM_OK ||
      curl_multi_setopt(m->handle, CURLMOPT_TIMERFUNCTION, &on_timer) != CURLM_OK ||
      curl_multi_setopt(m->handle, CURLMOPT_TIMERDATA, raw) != CURLM_OK) {
    return nullptr;
  }
  return std::shared_ptr<Engine>(new Engine(std::move(m)));
}

Engine::~Engine() {
  Multi& m = *multi_;
  block_sigpipe();
  {
    std::lock_guard lock(m.mutex);
    m.closed = true;
    fail_all(m, CURLE_ABORTED_BY_CALLBACK);
    // Closes the pooled connections; curl lets go of each socket through on_close_socket. A
    // failure here leaves no request to report it to.
    [[maybe_unused]] CURLMcode rc = curl_multi_cleanup(m.handle);
    m.handle = nullptr;
    release_set(m);
  }
  resume_ready();
}

void Engine::add(std::shared_ptr<Transfer> t, const asio::any_io_executor& caller) {
  Multi& m = *multi_;
  block_sigpipe();
  {
    std::lock_guard lock(m.mutex);
    // Sockets are opened and closed through this multi, pooled connections that outlive the
    // transfer too.
    const bool ready =
        !m.closed &&
        curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket) == CURLE_OK &&
        curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETDATA, &m) == CURLE_OK &&
        curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket) == CURLE_OK &&
        curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, &m) == CURLE_OK &&
        (!m.active.empty() || rehome(m, caller));
    t->last_activity = Clock::now();
    if (!ready || curl_multi_add_handle(m.handle, t->easy) != CURLM_OK) {
      finish(*t, CURLE_FAILED_INIT);
    } else {
      CURL* easy = t->easy;
      m.active.emplace(easy, std::move(t));
      settle(m);  // curl's first timeout is due now: the request goes out from here
    }
  }
  resume_ready();
}

void Engine::abort(const std::shared_ptr<Transfer>& t) {
  Multi& m = *multi_;
  block_sigpipe();
  {
    std::lock_guard lock(m.mutex);
    if (!m.closed && m.active.contains(t->easy)) {
      drop(m, *t, CURLE_ABORTED_BY_CALLBACK);
      settle(m);
    }
  }
  resume_ready();
}

void Engine::resume(const std::shared_ptr<Transfer>& t) {
  Multi& m = *multi_;
  block_sigpipe();
  {
    std::lock_guard lock(m.mutex);
    if (m.closed || !m.active.contains(t->easy)) return;
    {
      std::lock_guard transfer_lock(t->mutex);
      if (!t->paused) return;
      t->paused = false;
    }
    t->last_activity = Clock::now();
    // May call the write callback right here; it takes the transfer's lock itself.
    if (const CURLcode rc = curl_easy_pause(t->easy, CURLPAUSE_CONT); rc != CURLE_OK) {
      drop(m, *t, rc);
    }
    collect_done(m);
    settle(m);
  }
  resume_ready();
}

void Engine::release(const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard lock(t->mutex);
    // A finished transfer is off the multi handle already.
    if (t->finished) return;
  }
  abort(t);
}

}  // namespace core::http::detail
