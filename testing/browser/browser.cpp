/*
 * Implements the sign-in tests' HTTP client over plain IPv4 sockets, with no TLS. `get` splits an
 * http URL, writes one GET with "Connection: close", reads until the server closes, then parses
 * the status, the Location header and the body. `visit` chains two such gets, following at most
 * one redirect. `raw_exchange` sends arbitrary bytes and half-closes the connection, while
 * `raw_exchange_held` keeps an idle connection open. No transfer encoding is decoded, so the body
 * is exactly the bytes that follow the blank line.
 */
#include "testing/browser.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "test_support/text.hpp"

namespace testing_browser {

namespace {

struct Target {
  std::string host;
  int port = 80;
  std::string path_and_query;
};

std::optional<Target> split_http_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const auto slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  Target t;
  t.path_and_query = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (t.path_and_query.front() == '?') t.path_and_query.insert(0, "/");
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    t.host = std::string(authority);
  } else {
    t.host = std::string(authority.substr(0, colon));
    t.port = std::stoi(std::string(authority.substr(colon + 1)));
  }
  // inet_pton below accepts only a numeric IPv4 address, so any other host name makes the exchange
  // fail.
  if (t.host == "localhost") t.host = "127.0.0.1";
  return t;
}

// The timeout is set on the socket, so it bounds each send and each recv separately, not the whole
// exchange.
std::optional<std::string> exchange(const std::string& host, int port, const std::string& bytes,
                                    std::chrono::milliseconds timeout, bool half_close) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A failed or zero-byte send stops sending, but whatever reply has arrived is still read.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Some servers give up on a half-closed connection; browsers do not half-close either.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && reply.empty()) {
      ::close(fd);
      return std::nullopt;  // silent past the timeout, or reset before any byte
    }
    // Zero from recv is the server's orderly close; an error after some bytes also ends the loop,
    // and the partial reply is kept.
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Without a blank line the whole text is treated as the head and the body stays empty.
Reply parse_reply(std::string raw) {
  Reply r;
  r.raw = std::move(raw);
  const std::string_view text = r.raw;
  const auto head_end = text.find("\r\n\r\n");
  const std::string_view head = text.substr(0, head_end);
  if (head_end != std::string_view::npos) r.body = std::string(text.substr(head_end + 4));
  // For "HTTP/1.1 302 Found", the bytes at offsets 9 to 11 are "302". If they are not digits,
  // from_chars leaves status at 0.
  if (head.size() > 12 && head.starts_with("HTTP/1."))
    std::from_chars(head.data() + 9, head.data() + 12, r.status);
  // The search starts at the first CRLF, so the status line is skipped. Only Location is kept, and
  // a later Location header overwrites an earlier one. Leading spaces of the value are stripped,
  // trailing ones are not.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    const auto next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(
        pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (test_support::iequals(line.substr(0, colon), "location")) r.location = std::string(value);
    }
    pos = next;
  }
  return r;
}

}  // namespace

std::optional<Reply> get(const std::string& url, std::chrono::milliseconds timeout) {
  auto target = split_http_url(url);
  if (!target) return std::nullopt;
  // The Host header always carries the port, even when it is the default 80.
  const std::string request = "GET " + target->path_and_query +
                              " HTTP/1.1\r\nHost: " + target->host + ":" +
                              std::to_string(target->port) +
                              "\r\nUser-Agent: tesselin-stand-in-browser\r\nAccept: text/html\r\n"
                              "Connection: close\r\n\r\n";
  auto raw = exchange(target->host, target->port, request, timeout, false);
  if (!raw) return std::nullopt;
  return parse_reply(std::move(*raw));
}

std::optional<std::string> raw_exchange(int port, const std::string& bytes,
                                        std::chrono::milliseconds timeout) {
  return exchange("127.0.0.1", port, bytes, timeout, true);
}

// Blocks until the server closes, a receive error occurs or `max` passes without data. If connect
// fails it returns at once; nothing is reported either way.
void raw_exchange_held(int port, std::chrono::milliseconds max) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(max.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((max.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(fd);
}

Visit visit(const std::string& authorization_url) {
  Visit v;
  v.authorization = get(authorization_url);
  // Only a 3xx reply that has a Location is followed, and only for one hop; otherwise `callback`
  // stays empty.
  if (v.authorization && v.authorization->status / 100 == 3 && v.authorization->location) {
    v.callback = get(*v.authorization->location);
  }
  return v;
}

}  // namespace testing_browser
