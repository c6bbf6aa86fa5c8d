#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include "core/base/text.hpp"
#include "core/http/client.hpp"
#include "core/http/status.hpp"
#include "http/loop.hpp"
#include "http/transfer.hpp"

namespace core::http {

struct Client::Impl {
  std::shared_ptr<detail::Pool> pool;  // null when curl could not be set up
  ClientOptions options;
};

struct Response::Impl {
  std::shared_ptr<detail::Transfer> transfer;
  int status = 0;
  std::string reason;
  std::string url;
  detail::Fields headers;
  std::size_t max_body_bytes = 0;

  ~Impl() {
    if (!transfer) return;
    bool finished = false;
    {
      std::lock_guard lock(transfer->mutex);
      finished = transfer->shared.finished;
    }
    if (!finished) detail::Loop::get()->stop(std::move(transfer));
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

// How a transfer that ended in failure is told, in the words of the failure table.
Error transfer_error(Error::Kind kind, const std::string& url) {
  const std::string_view what = kind == Error::Kind::Redirect ? "error following redirect"
                                : kind == Error::Kind::Body   ? "request or response body error"
                                                              : "error sending request";
  return url_error(kind, what, url);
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

// Only absolute http(s) URLs with a host, and no space or control in them, are requests we
// can build; anything curl later refuses is then the server's doing, not ours.
bool is_http_url(const std::string& url) {
  return !url.empty() && std::none_of(url.begin(), url.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
  }) && detail::origin_of(url);
}

bool valid(const Request& r) {
  if (!is_token(r.method) || !is_http_url(r.url)) return false;
  return std::all_of(r.headers.begin(), r.headers.end(),
                     [](const Header& h) { return is_token(h.name) && is_header_value(h.value); });
}

// Suspends until cond() holds (checked with the transfer's lock held). The loop resumes the
// waiter on any change, through the waiter's own executor.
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
            runtime::Waiter(std::move(handler)).resume();
            return;
          }
          t.shared.waiter.emplace(std::move(handler));
        },
        asio::use_awaitable);
  }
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
  auto pool = detail::Pool::make();
  if (!pool) return std::unexpected(builder_error());
  return Client(std::make_shared<Impl>(Impl{std::move(pool), std::move(options)}));
}

asio::awaitable<Result<Response>> Client::send(Request request) const {
  std::shared_ptr<Impl> impl = impl_;  // the client may go away while we wait
  if (!impl || !impl->pool || !valid(request)) co_return std::unexpected(builder_error());
  auto t = detail::make_transfer(request, impl->options, impl->pool);
  if (!t) co_return std::unexpected(builder_error());

  detail::Loop::get()->start(t);
  auto& s = t->shared;
  co_await wait_until(*t, [&] { return s.headers_done || s.finished; });

  auto r = std::make_unique<Response::Impl>();
  {
    std::lock_guard lock(t->mutex);
    if (!s.headers_done) co_return std::unexpected(transfer_error(*s.failure, t->url));
    r->status = s.status;
    // The transfer is done with them: later header lines (trailers) are not kept.
    r->reason = std::move(s.reason);
    r->headers = std::move(s.headers);
  }
  r->url = t->url;
  r->max_body_bytes = impl->options.max_body_bytes;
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
  auto& s = t.shared;
  co_await wait_until(t, [&] { return !s.buffer.empty() || s.finished; });
  std::string piece;
  bool held = false;  // curl waits for the reader to catch up
  std::optional<Error::Kind> failure;
  {
    std::lock_guard lock(t.mutex);
    piece.swap(s.buffer);
    held = s.paused;
    if (piece.empty()) failure = s.failure;
  }
  if (!piece.empty()) {
    if (held) detail::Loop::get()->resume(impl_->transfer);
    co_return std::optional<std::string>(std::move(piece));
  }
  if (failure) co_return std::unexpected(transfer_error(*failure, impl_->url));
  co_return std::optional<std::string>();
}

asio::awaitable<Result<std::string>> Response::text() {
  std::string all;
  for (;;) {
    auto piece = co_await chunk();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return all;
    if (all.size() + (*piece)->size() > impl_->max_body_bytes) {
      detail::Loop::get()->stop(impl_->transfer);
      co_return std::unexpected(transfer_error(Error::Kind::Body, impl_->url));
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
