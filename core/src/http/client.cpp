#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include "core/http.hpp"
#include "core/text.hpp"
#include "http/engine.hpp"

namespace core::http {

struct Client::Impl {
  std::shared_ptr<detail::Engine> engine;  // null when curl could not be set up
  ClientOptions options;
};

struct Response::Impl {
  std::shared_ptr<detail::Engine> engine;
  std::shared_ptr<detail::Transfer> transfer;
  int status = 0;
  std::string reason;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t max_body_bytes = 0;

  ~Impl() {
    if (engine && transfer) engine->release(transfer);
  }
};

namespace {

using detail::Transfer;

Error builder_error() {
  return Error{Error::Kind::Builder, "builder error"};
}

Error url_error(Error::Kind kind, std::string_view what, const std::string& url) {
  return Error{kind, std::string(what) + " for url (" + url + ")"};
}

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(c); });
}

// A header value may hold any byte but the controls (tab aside) and DEL: those could end the
// header early and smuggle a second one in.
bool is_header_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool is_url_text(std::string_view s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
  });
}

// Only absolute http(s) URLs with a host are requests we can build; anything curl later
// refuses is then the server's doing, not ours.
bool is_http_url(const std::string& url) {
  if (!is_url_text(url)) return false;
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string_view s(scheme);
    ok = (s == "http" || s == "https") && host[0] != '\0';
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return ok;
}

bool valid(const Request& r) {
  if (!is_token(r.method) || !is_http_url(r.url)) return false;
  return std::all_of(r.headers.begin(), r.headers.end(),
                     [](const Header& h) { return is_token(h.name) && is_header_value(h.value); });
}

bool has_header(const Request& r, std::string_view name) {
  return std::any_of(r.headers.begin(), r.headers.end(),
                     [&](const Header& h) { return core::text::iequals(h.name, name); });
}

bool add_header(Transfer& t, const std::string& line) {
  curl_slist* next = curl_slist_append(t.header_list, line.c_str());
  if (!next) return false;
  t.header_list = next;
  return true;
}

// Each option checked: one that curl refuses leaves a request we cannot vouch for.
template <class V>
bool set(CURL* e, CURLoption option, V value) {
  return curl_easy_setopt(e, option, value) == CURLE_OK;
}

bool prepare(Transfer& t, Request& r, const ClientOptions& o) {
  CURL* e = t.easy;
  if (!e) return false;
  t.url = r.url;
  t.follow_redirects = o.follow_redirects;
  t.same_origin_redirects = o.same_origin_redirects;
  if (!detail::attach_callbacks(t)) return false;
  bool ok = set(e, CURLOPT_URL, t.url.c_str()) && set(e, CURLOPT_NOSIGNAL, 1L) &&
            // Ending a transfer whose name lookup still runs must not wait for the lookup.
            set(e, CURLOPT_QUICK_EXIT, 1L) && set(e, CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
            set(e, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L) &&
            set(e, CURLOPT_MAXREDIRS, 10L) && set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
            set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (!ok) return false;
  // HTTP/2 where the server offers it. nghttp2 never indexes Authorization in its header
  // compression table, but curl cannot mark any other header so; a request with another
  // sensitive header stays on HTTP/1.1, where there is no such table. A curl without HTTP/2
  // refuses the setting and stays on HTTP/1.1 too, which is no fault of the request.
  const bool other_secret = std::any_of(r.headers.begin(), r.headers.end(), [](const Header& h) {
    return h.sensitive && !core::text::iequals(h.name, "Authorization") &&
           !core::text::iequals(h.name, "Proxy-Authorization");
  });
  [[maybe_unused]] bool http2 =
      set(e, CURLOPT_HTTP_VERSION,
          static_cast<long>(other_secret ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS));
  if (o.request_timeout &&
      !set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.request_timeout->count()))) {
    return false;
  }
  if (o.trusted_roots_pem) {
    curl_blob blob{const_cast<char*>(o.trusted_roots_pem->data()), o.trusted_roots_pem->size(),
                   CURL_BLOB_COPY};
    // The blob is the whole trust store.
    if (!set(e, CURLOPT_CAINFO_BLOB, &blob) || !set(e, CURLOPT_CAPATH, nullptr)) return false;
  }

  const bool has_body = r.body.has_value();
  if (has_body) t.body = std::move(*r.body);
  if (r.method == "GET" && !has_body) {
    if (!set(e, CURLOPT_HTTPGET, 1L)) return false;
  } else if (r.method == "HEAD" && !has_body) {
    if (!set(e, CURLOPT_NOBODY, 1L)) return false;
  } else {
    // A POST without a body still says Content-Length: 0.
    if (!set(e, CURLOPT_POST, 1L) || !set(e, CURLOPT_POSTFIELDS, t.body.data()) ||
        !set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()))) {
      return false;
    }
    if (r.method != "POST" && !set(e, CURLOPT_CUSTOMREQUEST, r.method.c_str())) return false;
    // curl would add a form Content-Type of its own; only what the caller set goes out.
    if (!has_header(r, "Content-Type") && !add_header(t, "Content-Type:")) return false;
  }
  if (!add_header(t, "Expect:")) return false;  // no 100-continue round trip
  for (const Header& h : r.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!add_header(t, line)) return false;
  }
  return set(e, CURLOPT_HTTPHEADER, t.header_list);
}

// Suspends until cond() holds (checked with the transfer mutex held). Whatever thread drives
// the transfer resumes the waiter on any change, through the waiter's own executor.
template <class Cond>
asio::awaitable<void> wait_until(Transfer& t, Cond cond) {
  for (;;) {
    {
      std::lock_guard lock(t.mutex);
      if (cond()) co_return;
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&t, &cond](auto handler) {
          std::unique_lock lock(t.mutex);
          if (cond()) {
            lock.unlock();
            detail::Waiter(std::move(handler)).resume();
            return;
          }
          t.waiter.emplace(std::move(handler));
        },
        asio::use_awaitable);
  }
}

Error send_failure(const Transfer& t) {
  const CURLcode code = t.result;
  if (t.redirect_refused || code == CURLE_TOO_MANY_REDIRECTS ||
      (t.saw_redirect && (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL))) {
    return url_error(Error::Kind::Redirect, "error following redirect", t.url);
  }
  return url_error(Error::Kind::Request, "error sending request", t.url);
}

bool has_certificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool ok = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  return ok;
}

}  // namespace

// ---- Request ----

Request Request::get(std::string url) {
  return Request{"GET", std::move(url), {}, std::nullopt};
}

Request Request::post(std::string url) {
  return Request{"POST", std::move(url), {}, std::nullopt};
}

Request& Request::header(std::string name, std::string value, bool sensitive) {
  headers.push_back(Header{std::move(name), std::move(value), sensitive});
  return *this;
}

Request& Request::bearer(std::string_view token) {
  return header("Authorization", "Bearer " + std::string(token), true);
}

Request& Request::json(std::string text) {
  body = std::move(text);
  return header("Content-Type", "application/json");
}

Request& Request::form(std::string text) {
  body = std::move(text);
  return header("Content-Type", "application/x-www-form-urlencoded");
}

// ---- Client ----

Client::Client() {
  auto made = create(ClientOptions{});
  // Without curl every send fails as a builder error; there is nothing better to offer.
  impl_ = made ? std::move(made->impl_) : std::make_shared<Impl>();
}

Result<Client> Client::create(ClientOptions options) {
  if (options.trusted_roots_pem && !has_certificate(*options.trusted_roots_pem)) {
    return std::unexpected(builder_error());
  }
  auto engine = detail::Engine::create(options.idle_timeout);
  if (!engine) return std::unexpected(builder_error());
  return Client(std::make_shared<Impl>(Impl{std::move(engine), std::move(options)}));
}

asio::awaitable<Result<Response>> Client::send(Request request) const {
  std::shared_ptr<Impl> impl = impl_;  // the client may go away while we wait
  if (!impl || !impl->engine || !valid(request)) co_return std::unexpected(builder_error());
  auto t = std::make_shared<Transfer>(impl->engine->pool());
  if (!prepare(*t, request, impl->options)) co_return std::unexpected(builder_error());

  impl->engine->add(t, co_await asio::this_coro::executor);
  co_await wait_until(*t, [&] { return t->headers_done || t->finished; });

  bool headers_done;
  {
    std::lock_guard lock(t->mutex);
    headers_done = t->headers_done;
  }
  if (!headers_done) {
    Error e = send_failure(*t);
    impl->engine->release(t);
    co_return std::unexpected(std::move(e));
  }
  auto r = std::make_unique<Response::Impl>();
  {
    std::lock_guard lock(t->mutex);
    r->status = t->status;
    // The transfer is done with them: later header lines (trailers) are not kept.
    r->reason = std::move(t->reason);
    r->headers = std::move(t->headers);
  }
  r->url = t->url;
  r->max_body_bytes = impl->options.max_body_bytes;
  r->engine = impl->engine;
  r->transfer = std::move(t);
  co_return Response(std::move(r));
}

// ---- Response ----

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const {
  return impl_->status;
}
std::string_view Response::reason() const {
  return impl_->reason;
}
const std::string& Response::url() const {
  return impl_->url;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : impl_->headers) {
    if (core::text::iequals(n, name)) return v;
  }
  return std::nullopt;
}

asio::awaitable<Result<std::optional<std::string>>> Response::chunk() {
  Transfer& t = *impl_->transfer;
  co_await wait_until(t, [&] { return !t.buffer.empty() || t.finished; });
  std::string piece;
  bool resume = false;
  bool failed = false;
  {
    std::lock_guard lock(t.mutex);
    if (!t.buffer.empty()) {
      piece.swap(t.buffer);
      resume = std::exchange(t.paused, t.paused);
    } else {
      failed = t.result != CURLE_OK;
    }
  }
  if (!piece.empty()) {
    if (resume) impl_->engine->resume(impl_->transfer);
    co_return std::optional<std::string>(std::move(piece));
  }
  if (failed) {
    co_return std::unexpected(
        url_error(Error::Kind::Body, "request or response body error", impl_->url));
  }
  co_return std::optional<std::string>();
}

asio::awaitable<Result<std::string>> Response::text() {
  std::string all;
  for (;;) {
    auto piece = co_await chunk();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return all;
    if (all.size() + (*piece)->size() > impl_->max_body_bytes) {
      impl_->engine->abort(impl_->transfer);
      co_return std::unexpected(
          url_error(Error::Kind::Body, "request or response body error", impl_->url));
    }
    all += **piece;
  }
}

Error Response::status_error() const {
  const int code = impl_->status;
  std::string_view standard = reason_phrase(code);
  std::string phrase;
  if (!impl_->reason.empty() && impl_->reason != standard) {
    // The server's own words: a control character in them must not start a line of its own.
    phrase = core::text::escape_control(impl_->reason);
  } else {
    phrase = standard.empty() ? "<unknown status code>" : std::string(standard);
  }
  std::string what = code >= 500 ? "HTTP status server error" : "HTTP status client error";
  return url_error(Error::Kind::Status, what + " (" + std::to_string(code) + " " + phrase + ")",
                   impl_->url);
}

Error Response::decode_error() const {
  return url_error(Error::Kind::Decode, "error decoding response body", impl_->url);
}

}  // namespace core::http
