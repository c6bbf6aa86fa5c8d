#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "fixture_impl.hpp"

namespace http_fixture {

namespace {

constexpr int kPollMs = 50;  // how often blocked connection threads look for teardown

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of SIGPIPE, so a client that hangs up early ends the reply rather
// than the test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send also counts as failure, so the loop cannot spin forever without progress.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Used by the reset replies, so the client sees a connection-reset error rather than an orderly
// end of stream.
void close_with_reset(int fd) {
  linger l{1, 0};  // closing with a zero linger sends RST instead of FIN
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// A trailing '\r' is stripped too, which covers a header line whose CR is not part of the CRLF
// that split it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Reads one request; false when the peer went away or teardown began.
bool read_request(Server::Impl& owner, int fd, RecordedRequest& out) {
  // head_end stays npos until the blank line arrives; need is the body length from Content-Length
  // and stays 0 without that header.
  std::string data;
  std::size_t head_end = std::string::npos;
  std::size_t need = 0;
  char buf[16384];
  for (;;) {
    // The exit test: with head_end 40 and Content-Length 5, the loop stops once 49 bytes are
    // buffered. Only one request is read per connection.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + need) break;
    pollfd p{fd, POLLIN, 0};
    // A timed poll instead of a blocking recv lets the thread see teardown within kPollMs even
    // when the client sends nothing.
    int r = ::poll(&p, 1, kPollMs);
    if (owner.stopping()) return false;
    if (r <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the peer closed before a full request, so nothing reaches take and nothing is
    // recorded.
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      std::string_view head(data.data(), head_end);
      std::size_t line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.rfind(' ');
      // For "GET /a?b=1 HTTP/1.1", sp1 is 3 and sp2 is 10, so target is "/a?b=1" and path is "/a".
      // A line with a single space gives sp2 == sp1 and is rejected.
      if (sp1 == std::string_view::npos || sp2 <= sp1) return false;
      out.method = std::string(request_line.substr(0, sp1));
      out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      out.path = out.target.substr(0, out.target.find('?'));
      std::string_view rest =
          line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
      while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        auto colon = line.find(':');
        // Header lines without a colon are skipped rather than failing the request.
        if (colon == std::string_view::npos) continue;
        out.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
      }
      if (auto cl = out.header("Content-Length")) need = std::stoul(*cl);
    }
  }
  // Any bytes past the declared body are dropped.
  out.body = data.substr(head_end + 4, need);
  return true;
}

}  // namespace

// The pipe is the destructor's wake channel. The acceptor thread starts only after every step that
// can throw has succeeded.
RawServer::RawServer(Server::Impl& owner) : owner_(owner) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("http_fixture: no socket");
  }
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("http_fixture: cannot listen on 127.0.0.1");
  }
  // Port 0 at bind lets the kernel choose; getsockname reads the chosen port back.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined before connections_ is swapped out, so no thread can be added after the
// swap and missed by the join loop.
RawServer::~RawServer() {
  // The owner has set its stop flag already; wake the acceptor and wait for everyone.
  char x = 1;
  // One byte makes the pipe readable, and the acceptor returns on any event from it.
  [[maybe_unused]] auto n = ::write(wake_[1], &x, 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void RawServer::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Waits with no timeout; only a connection or the wake pipe ends the wait. Any error other
    // than EINTR stops accepting.
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is checked first, so teardown wins even while connections are pending.
    if (p[1].revents) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    // Stored under mutex_ so the destructor's swap sees every started thread.
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawServer::serve(int fd) {
  RecordedRequest rec;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  // remote_port lets tests tell connections apart.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
    rec.remote_port = ntohs(peer.sin_port);
  }
  if (!read_request(owner_, fd, rec)) {
    ::close(fd);
    return;
  }
  Reply reply = owner_.take(rec);
  // A held reply parks until release(); at teardown the socket closes without a reply.
  if (reply.hold && !owner_.wait_released()) {
    ::close(fd);
    return;
  }
  // Reset without cut_after drops the connection before any byte of a reply; with cut_after the
  // reset comes later, from finish.
  if (reply.reset && !reply.cut_after) {
    close_with_reset(fd);
    return;
  }
  // An incomplete reply with reset closes with RST; everything else half-closes first, so the
  // client sees an orderly end and detects truncation only from the framing.
  auto finish = [&](bool complete) {
    if (!complete && reply.reset) {
      close_with_reset(fd);
    } else {
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  };

  // The reason falls back to usual_reason, so an unknown status such as 299 yields "HTTP/1.1 299 "
  // with an empty reason.
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     (reply.reason ? *reply.reason : std::string(usual_reason(reply.status))) +
                     "\r\n";
  // Drip mode sends the status line and then one X-Drip header per pause until teardown or a
  // failed send. The blank line never comes, and the reply's headers and body are ignored.
  if (reply.drip_headers) {
    if (!send_all(fd, head)) return finish(false);
    for (int n = 0; owner_.pause(*reply.drip_headers); ++n) {
      if (!send_all(fd, "X-Drip: " + std::to_string(n) + "\r\n")) break;
    }
    return finish(false);
  }
  bool has_length = false;
  for (const auto& [n, v] : reply.headers) {
    // A Content-Length given by the test is sent as is, so it can announce a length that differs
    // from the body.
    has_length = has_length || iequals(n, "Content-Length");
    head.append(n).append(": ").append(v).append("\r\n");
  }
  if (reply.chunks) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!has_length) {
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  if (!send_all(fd, head)) return finish(false);

  if (reply.chunks) {
    const auto& chunks = *reply.chunks;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // Here cut_after counts chunks: a value of 2 sends chunks 0 and 1, then closes without the
      // terminator.
      if (reply.cut_after && i == *reply.cut_after) return finish(false);
      if (reply.hold_after_chunks && i == *reply.hold_after_chunks && !owner_.wait_released()) {
        return finish(false);
      }
      // The gap comes before every chunk except the first; pause returns false at teardown.
      if (i > 0 && reply.chunk_gap.count() > 0 && !owner_.pause(reply.chunk_gap)) {
        return finish(false);
      }
      // An empty chunk is skipped because "0\r\n\r\n" would end the stream.
      if (chunks[i].empty()) continue;
      char size[32];
      // The size is in hex: a 26-byte chunk is announced as "1a\r\n".
      std::snprintf(size, sizeof size, "%zx\r\n", chunks[i].size());
      if (!send_all(fd, size) || !send_all(fd, chunks[i]) || !send_all(fd, "\r\n")) {
        return finish(false);
      }
    }
    // A cut at or past the chunk count sends every chunk but withholds the terminator.
    if (reply.cut_after && *reply.cut_after >= chunks.size()) return finish(false);
    send_all(fd, "0\r\n\r\n");
    return finish(true);
  }
  // For a plain body cut_after counts bytes: body "hello" with cut 2 sends "he" under
  // Content-Length: 5. substr clamps a cut larger than the body.
  if (reply.cut_after) {
    send_all(fd, std::string_view(reply.body).substr(0, *reply.cut_after));
    return finish(false);
  }
  send_all(fd, reply.body);
  finish(true);
}

}  // namespace http_fixture
