/*
 * Builds Reply values, keeps the route table and request log that every backend shares, and
 * answers Http and Https requests through cpp-httplib; Raw mode hands them to RawServer. Tests
 * register replies with on(). Each incoming request goes through Impl::take, which logs it, wakes
 * waiters and returns the next scripted reply or the handler's result. A single condition
 * variable, changed, serves three waits: wait_for_requests for new records, wait_released for
 * release(), and pause for stop. Destruction sets stop and notifies before it stops the listener,
 * so blocked handlers return and the listening thread can be joined.
 */
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>

#include <stdexcept>

#include "fixture_impl.hpp"
#include "test_support/listen.hpp"

namespace http_fixture {

// Any status not listed returns an empty view, which leaves the Raw status line with an empty
// reason.
std::string_view usual_reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 422:
      return "Unprocessable Entity";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return {};
  }
}

// The name match ignores case and the first match wins. A header present with an empty value gives
// "" rather than nullopt.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Sets only status and body; every other field keeps Reply's defaults.
Reply Reply::with(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// header() returns Reply&, so the chained call adds Content-Type to the temporary before it is
// returned.
Reply Reply::json(std::string body, int status) {
  return with(status, std::move(body)).header("Content-Type", "application/json");
}

// Setting chunks at all, even to an empty vector, selects the chunked path in both backends.
Reply Reply::stream(std::vector<std::string> chunks, int status) {
  Reply r;
  r.status = status;
  r.chunks = std::move(chunks);
  return r;
}

// hold makes both backends park the reply until release() or teardown.
Reply Reply::never() {
  Reply r;
  r.hold = true;
  return r;
}

// answer never reads reset, so only Raw mode acts on it.
Reply Reply::connection_reset() {
  Reply r;
  r.reset = true;
  return r;
}

// Appends; duplicate names are kept in order.
Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// ---- shared state ----

Server::Impl::Impl(Mode m) : mode(m) {}
Server::Impl::~Impl() = default;

// The key uses the path without its query. The request is recorded before the lookup, so requests
// with no route are still logged and counted.
Reply Server::Impl::take(const RecordedRequest& request) {
  std::unique_lock lock(mutex);
  auto key = std::make_pair(request.method, request.path);
  records.push_back(request);
  changed.notify_all();
  auto it = routes.find(key);
  if (it == routes.end()) return Reply::with(404, "no route");
  Route& route = it->second;
  if (route.handler) {
    // The handler is copied and the lock released before the call, so a handler can call back into
    // the server or block without stalling other connections on the non-recursive mutex.
    Handler h = route.handler;
    lock.unlock();
    return h(request);
  }
  if (route.replies.empty()) return Reply::with(404, "no route");
  // The last reply repeats: with 3 replies, requests 1 to 5 get replies 0, 1, 2, 2, 2.
  std::size_t i = std::min(route.next, route.replies.size() - 1);
  ++route.next;
  return route.replies[i];
}

bool Server::Impl::wait_released() {
  std::unique_lock lock(mutex);
  // released is never cleared, so after release() every later hold passes straight through.
  changed.wait(lock, [&] { return released || stop; });
  return !stop;
}

bool Server::Impl::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex);
  // wait_for returns true when stop became true; the negation makes true mean the full delay
  // elapsed. Record notifications wake it too, but the predicate sends it back to waiting.
  return !changed.wait_for(lock, d, [&] { return stop; });
}

bool Server::Impl::stopping() const {
  std::lock_guard lock(mutex);
  return stop;
}

// ---- cpp-httplib backend ----

namespace {

// Removes every Content-Type header and returns the value of the last one, or empty if there is
// none. cpp-httplib takes the type as a separate argument to its content providers.
std::string content_type_of(Reply& reply) {
  std::string type;
  for (auto it = reply.headers.begin(); it != reply.headers.end();) {
    if (iequals(it->first, "Content-Type")) {
      type = it->second;
      it = reply.headers.erase(it);
    } else {
      ++it;
    }
  }
  return type;
}

// Rebuilds the request as a RecordedRequest, so tests see the same shape in every mode.
void answer(Server::Impl& impl, const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.path = req.target.substr(0, req.target.find('?'));
  for (const auto& [n, v] : req.headers) {
    if (n == "REMOTE_ADDR" || n == "REMOTE_PORT" || n == "LOCAL_ADDR" || n == "LOCAL_PORT") {
      continue;  // cpp-httplib's own bookkeeping, not sent by the client
    }
    rec.headers.emplace_back(n, v);
  }
  rec.body = req.body;
  rec.remote_port = req.remote_port;
  Reply reply = impl.take(rec);

  // At teardown the held reply becomes a 503 with Connection: close.
  if (reply.hold && !impl.wait_released()) {
    res.status = 503;
    res.set_header("Connection", "close");
    return;
  }
  res.status = reply.status;
  std::string type = content_type_of(reply);
  for (const auto& [n, v] : reply.headers) res.set_header(n, v);

  if (reply.chunks) {
    // Moved into a shared_ptr so the provider lambda, which cpp-httplib keeps and calls later,
    // owns the chunks.
    auto chunks = std::make_shared<std::vector<std::string>>(std::move(*reply.chunks));
    auto gap = reply.chunk_gap;
    auto cut = reply.cut_after;
    auto stall = reply.hold_after_chunks;
    res.set_chunked_content_provider(
        type.empty() ? "application/octet-stream" : type,
        [&impl, chunks, gap, cut, stall](size_t, httplib::DataSink& sink) {
          for (std::size_t i = 0; i < chunks->size(); ++i) {
            if (cut && i == *cut) return false;  // drops the connection mid-stream
            if (stall && i == *stall && !impl.wait_released()) return false;
            if (i > 0 && gap.count() > 0 && !impl.pause(gap)) return false;
            const std::string& c = (*chunks)[i];
            if (c.empty()) continue;  // an empty chunk would end the stream
            if (!sink.is_writable() || !sink.write(c.data(), c.size())) return false;
          }
          // A cut past the last chunk withholds only the terminator; a stall index past the end
          // waits for release after the last chunk.
          if (cut && *cut >= chunks->size()) return false;
          if (stall && *stall >= chunks->size() && !impl.wait_released()) return false;
          sink.done();
          return true;
        });
    return;
  }
  if (reply.cut_after) {
    auto body = std::make_shared<std::string>(std::move(reply.body));
    // The declared length is the full body while writing stops at cut, so the client sees a short
    // body.
    std::size_t cut = std::min(*reply.cut_after, body->size());
    res.set_content_provider(body->size(), type.empty() ? "application/octet-stream" : type,
                             [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                               // Writes up to cut once, then returns false and the connection
                               // ends.
                               if (offset < cut) sink.write(body->data() + offset, cut - offset);
                               return false;  // the rest never comes
                             });
    return;
  }
  if (!type.empty()) res.set_header("Content-Type", type);
  // These statuses have no body; sending one anyway would corrupt the next reply on the kept
  // connection. A Raw server sends it (and closes) when a test needs that.
  const bool bodiless = reply.status == 204 || reply.status == 304 || reply.status < 200;
  if (!bodiless) res.body = std::move(reply.body);
}

// cpp-httplib listens with a backlog of 5: a burst of connections overflows it and the
// dropped ones wait a whole SYN retransmission (a second) before they get in. Listening again
// on the same socket only widens the backlog; the socket is found by its port.
void widen_backlog(int port) {
  // Scans this process's descriptor numbers. getsockname fails on non-sockets, and the checks keep
  // only an IPv4 listening socket on the port. If none matches, nothing changes.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.sin_family != AF_INET || ntohs(addr.sin_port) != port) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) {
      continue;
    }
    ::listen(fd, 256);
    return;
  }
}

}  // namespace

// Raw mode returns early and leaves http empty, which the destructor checks.
Server::Server(Mode mode) : impl_(std::make_unique<Impl>(mode)) {
  Impl& impl = *impl_;
  if (mode == Mode::Raw) {
    impl.raw = std::make_unique<RawServer>(impl);
    impl.port = impl.raw->port();
    return;
  }
  if (mode == Mode::Https) {
    TestCertificates certs = make_test_certificates();
    impl.ca_pem = certs.ca_pem;
    auto read_cert = [](const std::string& pem) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      return x;
    };
    BIO* kbio = BIO_new_mem_buf(certs.key_pem.data(), static_cast<int>(certs.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr);
    BIO_free(kbio);
    X509* cert = read_cert(certs.cert_pem);
    // Throws before any server exists if the generated PEM cannot be parsed.
    if (!cert || !key) throw std::runtime_error("http_fixture: test certificate unreadable");
    impl.http = std::make_unique<httplib::SSLServer>(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
  } else {
    impl.http = std::make_unique<httplib::Server>();
  }
  httplib::Server& s = *impl.http;
  s.set_tcp_nodelay(true);
  s.set_keep_alive_max_count(1000);
  auto handler = [&impl](const httplib::Request& req, httplib::Response& res) {
    answer(impl, req, res);
  };
  // The ".*" pattern sends every path to answer for these six methods; other methods get no
  // handler.
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
  s.Delete(".*", handler);
  s.Options(".*", handler);
  // bind_to_any_port returns the chosen port; zero or less means failure.
  impl.port = s.bind_to_any_port("127.0.0.1");
  if (impl.port <= 0) throw std::runtime_error("http_fixture: cannot listen on 127.0.0.1");
  // Must come after the bind, since the socket is found by its port.
  widen_backlog(impl.port);
  // Every kept-alive connection and every held reply pins a worker; keep plenty of them. The
  // pool is made here, not on the listening thread, so the server is ready to serve as soon as
  // the constructor returns (cpp-httplib takes it over and frees it when listening ends).
  auto* workers = new httplib::ThreadPool(64);
  s.new_task_queue = [workers] { return workers; };
  impl.http_thread = test_support::listen_in_background(s);
}

// Order matters: stop is set and waiters are woken first, so handlers in wait_released or pause
// return false before the listener is stopped and its thread joined. raw.reset() last joins the
// Raw threads.
Server::~Server() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop = true;
  }
  impl_->changed.notify_all();
  if (impl_->http) {
    impl_->http->stop();
    if (impl_->http_thread.joinable()) impl_->http_thread.join();
  }
  impl_->raw.reset();
}

std::string Server::url() const {
  return std::string(impl_->mode == Mode::Https ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port);
}

int Server::port() const {
  return impl_->port;
}

const std::string& Server::ca_pem() const {
  return impl_->ca_pem;
}

void Server::on(std::string method, std::string path, Reply reply) {
  // A single reply becomes a one-element list, so it answers every request on that route.
  on(std::move(method), std::move(path), std::vector<Reply>{std::move(reply)});
}

void Server::on(std::string method, std::string path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mutex);
  // Replaces any earlier route for the same method and path, resetting next and dropping a
  // handler.
  impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{std::move(replies), 0, {}};
}

void Server::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{{}, 0, std::move(handler)};
}

std::vector<RecordedRequest> Server::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::size_t Server::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.size();
}

bool Server::wait_for_requests(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mutex);
  // False on timeout. The count includes requests with no route.
  return impl_->changed.wait_for(lock, bound, [&] { return impl_->records.size() >= n; });
}

void Server::release() {
  {
    std::lock_guard lock(impl_->mutex);
    // Permanent: nothing clears released.
    impl_->released = true;
  }
  impl_->changed.notify_all();
}

}  // namespace http_fixture
