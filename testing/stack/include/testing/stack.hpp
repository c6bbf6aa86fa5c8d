#pragma once
// The local stand-in stack: a job-network backend and an OpenID issuer on loopback, so the whole
// program runs on a machine that reaches neither the real network nor Google.
//
//   auto stack = testing_stack::Stack::start({.backend_port = 0, .issuer_port = 0});
//   ... point the program at (*stack)->backend().url() and (*stack)->issuer().url() ...
//
// The backend accepts only ID tokens signed by the issuer it is given (key set fetched from the
// issuer's discovery document), with that issuer's `iss`, the configured client id as audience
// and an expiry in the future. Jobs come from a deterministic generator (make_job); the queue
// starts with a few and gains one every `interval` while fewer than `max_queued` wait.
//
// Besides the backend's own routes it serves GET /_stack/state, the stand-in's own counters for
// tests (see state_json()); the real backend has no such route.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "testing/issuer.hpp"

namespace testing_stack {

inline constexpr std::string_view kDevClientId = "tesselin-dev-client";
inline constexpr std::string_view kDevClientSecret = "tesselin-dev-secret";
inline constexpr int kDefaultBackendPort = 18080;
inline constexpr int kDefaultIssuerPort = 18081;
inline constexpr std::uint64_t kPointsPerJob = 10;

// One job as the backend hands it out.
struct Job {
  std::uint64_t task_id = 0;
  std::string model;
  std::string input;
  std::string input_hash;
  bool hash_correct = true;  // false: input_hash is not the digest of input
};

// The n-th job of the generator (n from 1): task id n, model "echo" for odd n and "llama3.2:1b"
// for even n, and a wrong input hash for every fifth job (n = 5, 10, ...).
Job make_job(std::uint64_t n);

// SHA-256 as 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

// The wallet address of an account: "0x" and the first 40 hex digits of the SHA-256 of the
// lower-cased e-mail address.
std::string wallet_for(std::string_view email);

struct JobSupply {
  std::uint64_t initial = 6;                 // jobs waiting at start
  std::chrono::milliseconds interval{2000};  // one more job each interval; zero: no refill
  std::uint64_t max_queued = 20;             // refill pauses while this many wait
};

struct BackendOptions {
  int port = kDefaultBackendPort;  // 0: the system picks
  std::string issuer_url;          // ID tokens must come from this issuer
  std::string client_id = std::string(kDevClientId);
  JobSupply jobs;
  // Clocks, replaceable in tests: the refill clock and the heartbeat stamp (Unix seconds).
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<std::int64_t()> unix_seconds;
};

class Backend {
 public:
  // Listens on 127.0.0.1 and serves on threads of its own until stop() or destruction.
  static std::expected<std::unique_ptr<Backend>, std::string> start(BackendOptions options);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"

  // Queues the generator's next `count` jobs at once.
  void add_jobs(std::uint64_t count);

  // What GET /_stack/state answers.
  std::string state_json() const;

  void stop();
  void wait();  // blocks until the server has stopped

  struct Impl;

 private:
  explicit Backend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct Options {
  int backend_port = kDefaultBackendPort;
  int issuer_port = kDefaultIssuerPort;
  std::string client_id = std::string(kDevClientId);
  std::string client_secret = std::string(kDevClientSecret);
  JobSupply jobs;
  // The issuer shows its sign-in page (pick or type the account) instead of redirecting at once.
  bool sign_in_page = false;
};

class Stack {
 public:
  // The issuer first (the backend needs its URL), then the backend.
  static std::expected<std::unique_ptr<Stack>, std::string> start(const Options& options);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  Backend& backend();
  testing_issuer::Issuer& issuer();

  void stop();

 private:
  Stack() = default;
  std::unique_ptr<testing_issuer::Issuer> issuer_;
  std::unique_ptr<Backend> backend_;
};

// Writes "backend_port=N\nissuer_port=M\n" to `path` through a temporary file and a rename, so
// a script polling for the file never reads half of it.
std::expected<void, std::string> write_ready_file(const std::string& path, int backend_port,
                                                  int issuer_port);

}  // namespace testing_stack
