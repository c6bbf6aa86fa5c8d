#pragma once
// The asynchronous HTTP client, over libcurl's multi interface. Every failure is exactly one
// line of text in the wording the callers show verbatim:
//   "builder error"
//   "error sending request for url (URL)"
//   "error following redirect for url (URL)"
//   "HTTP status client error (401 Unauthorized) for url (URL)"   (and "server error" for 5xx)
//   "request or response body error for url (URL)"
//   "error decoding response body for url (URL)"
// where URL is the full request URL.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::http {

namespace asio = boost::asio;

struct Error {
  enum class Kind { Builder, Request, Redirect, Status, Body, Decode };
  Kind kind;
  std::string text;  // the whole line, e.g. "error sending request for url (http://h/x)"
};

template <class T>
using Result = std::expected<T, Error>;

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // never logged, never put in an HTTP/2 compression table
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // none: no body (a POST then sends Content-Length: 0)

  static Request get(std::string url);
  static Request post(std::string url);
  Request& header(std::string name, std::string value, bool sensitive = false);
  Request& bearer(std::string_view token);  // Authorization: Bearer <token>, sensitive
  Request& json(std::string body);          // body + Content-Type: application/json
  Request& form(std::string body);  // body + Content-Type: application/x-www-form-urlencoded
};

struct ClientOptions {
  bool follow_redirects = true;
  // Send only to the request's own origin (scheme, host and port): a redirect elsewhere is
  // never followed and ends the exchange as "error following redirect".
  bool same_origin_redirects = false;
  // When set, only these PEM roots are trusted; otherwise the system's CA store.
  std::optional<std::string> trusted_roots_pem;
  // Bounds of our own. A request that runs past the connect or the whole-exchange bound
  // counts as not sent: "error sending request", before the headers or during the body.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The whole exchange, from the start to the body's last byte, however the bytes trickle in.
  std::optional<std::chrono::milliseconds> request_timeout;
  // Longest silence (nothing sent or received) before a transfer is given up, so a reply that
  // never comes cannot hang for ever: "error sending request" before the headers, "request or
  // response body error" after. It does not run while the reader holds the body back.
  std::optional<std::chrono::milliseconds> idle_timeout{std::chrono::minutes(15)};
  // Longest body that Response::text() collects; a longer one is Kind::Body. chunk() has none.
  std::size_t max_body_bytes = std::size_t{64} << 20;
};

class Response;

// One client owns one connection pool: connections are reused only among its own requests.
// Copies share the client; it is safe to use from any task, several at once. The process's one
// I/O thread drives the transfers of every client (the first client starts it); a coroutine
// waiting for a reply is resumed on its own executor. Dropping the last copy of a client
// closes its connections once its last response is gone too. Requests to loopback hosts
// (localhost, 127.0.0.0/8, ::1) never go through a proxy; others follow the environment's
// proxy settings.
class Client {
 public:
  Client();  // default settings
  static Result<Client> create(ClientOptions options);

  // Sends the request and completes once the status line and headers have arrived.
  asio::awaitable<Result<Response>> send(Request request) const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A reply whose body is still to be read. Dropping it unread aborts the transfer.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  std::string_view reason() const;  // the phrase the server sent (empty for HTTP/2)
  const std::string& url() const;   // the request URL
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive

  // The whole body. A transfer that fails midway is Kind::Body.
  asio::awaitable<Result<std::string>> text();
  // The next piece of the body as it arrives; none once the body has ended.
  asio::awaitable<Result<std::optional<std::string>>> chunk();

  // "HTTP status client error (...) for url (...)" / "HTTP status server error (...) ...".
  Error status_error() const;
  // "error decoding response body for url (...)".
  Error decode_error() const;

  struct Impl;
  explicit Response(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace core::http
