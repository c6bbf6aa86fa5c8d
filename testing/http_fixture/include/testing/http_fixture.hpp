#pragma once
// A loopback HTTP server for tests. It listens on 127.0.0.1 on a port the system picks, runs
// on threads of its own, records every request it receives and answers what the test scripted
// for the request's method and path.
//
//   http_fixture::Server server;                       // or Server(Mode::Https) / Mode::Raw
//   server.on("GET", "/work", Reply::json(R"({"taskId":1})"));
//   ... point the client at server.url() ...
//   ASSERT_TRUE(server.wait_for_requests(1));
//   EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer t");
//
// Modes:
//   Http   cpp-httplib with keep-alive; connections are reused like a real server's. Replies
//          with a status that has no body (1xx, 204, 304) go out without the scripted body.
//   Https  the same over TLS with a certificate issued at start-up by a throw-away authority
//          (ca_pem()); a client that does not trust that root must refuse the server.
//   Raw    a small socket server of our own for what cpp-httplib cannot send: a custom reason
//          phrase, a reset connection, a body after 204. It closes the connection after every
//          reply.
//
// A request to a method and path with nothing scripted gets 404 with the body "no route".
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http_fixture {

struct RecordedRequest {
  std::string method;
  std::string target;  // the request target exactly as sent: path and query
  std::string path;    // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // the client's port: the same port means a reused connection

  // The first header of that name, compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  // Raw mode only: the reason phrase of the status line (default: the usual one).
  std::optional<std::string> reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent with chunked transfer encoding, one HTTP chunk per element (empty ones are skipped).
  std::optional<std::vector<std::string>> chunks;
  // Pause between chunks, so that the client sees them arrive one by one.
  std::chrono::milliseconds chunk_gap{0};
  // The connection closes after this many body bytes (this many chunks when chunked), while
  // the headers promised more.
  std::optional<std::size_t> cut_after;
  // Raw mode only: the connection is reset instead of closed: at once, without any reply, or
  // after cut_after when that is set.
  bool reset = false;
  // Nothing is sent until release() is called; at teardown the scripted reply is never sent
  // (Raw mode drops the connection, Http mode answers 503 and closes).
  bool hold = false;
  // Chunked replies: the stream stalls after this many chunks until release().
  std::optional<std::size_t> hold_after_chunks;
  // Raw mode only: after the status line, one more header line every this often, for ever
  // (until the client goes or teardown); the header block never ends.
  std::optional<std::chrono::milliseconds> drip_headers;

  static Reply with(int status, std::string body = {});
  static Reply json(std::string body, int status = 200);
  static Reply stream(std::vector<std::string> chunks, int status = 200);
  static Reply never();             // held: the reply does not come
  static Reply connection_reset();  // Raw mode
  Reply& header(std::string name, std::string value);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

enum class Mode { Http, Https, Raw };

class Server {
 public:
  explicit Server(Mode mode = Mode::Http);
  ~Server();  // releases held replies, stops and joins every thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>" (https in Https mode), no trailing slash
  int port() const;
  // Https mode: the PEM of the authority that issued the server's certificate.
  const std::string& ca_pem() const;

  // Every request to method and path gets this reply (replacing what was scripted before).
  void on(std::string method, std::string path, Reply reply);
  // The replies in turn, the last one for every request after.
  void on(std::string method, std::string path, std::vector<Reply> replies);
  void on(std::string method, std::string path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // True once at least n requests have been received; false when the bound ran out first.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // Lets every held reply go on, now and from then on.
  void release();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A throw-away certificate authority and a certificate it issued for 127.0.0.1 and localhost.
struct TestCertificates {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};
TestCertificates make_test_certificates();

}  // namespace http_fixture
