// One pass of the job worker against a loopback backend: a new backend client, the job step
// (fetch, generate, heartbeat, submit) and the account refresh, run as the program runs it: a
// task on the runtime's pool of threads. The floor does the same exchanges with bare libcurl
// easy handles on the calling thread. Two flavours: the "echo" model (four exchanges) and a
// real model call (five, the generate answered by the same server standing in for the model
// server). The server runs in a process of its own, so the CPU time shown is the client's.
#include <curl/curl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench.hpp"
#include "core/backend/backend_client.hpp"
#include "core/base/digest.hpp"
#include "core/engine/ollama_client.hpp"
#include "core/worker/job_step.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;

constexpr const char* kToken = "bench-token";
constexpr const char* kInput = "Say hello in one word.";
constexpr const char* kOutput = "Hello";

void die(const std::string& what) {
  std::fprintf(stderr, "job_pass_bench: %s\n", what.c_str());
  std::exit(1);
}

// The backend (and model server) offering jobs for one model, in a child process. Made before
// the process has any thread of its own, since it forks.
class Backend {
 public:
  explicit Backend(const char* model) {
    int port_pipe[2];
    if (::pipe(port_pipe) != 0) die("pipe");
    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::prctl(PR_SET_NAME, "bench-backend");  // told apart from the client in a profile
      ::close(port_pipe[0]);
      serve(model, port_pipe[1]);
      std::_Exit(0);
    }
    ::close(port_pipe[1]);
    if (::read(port_pipe[0], &port_, sizeof port_) != sizeof port_ || port_ <= 0) {
      die("the backend did not start");
    }
    ::close(port_pipe[0]);
  }
  ~Backend() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static void serve(const char* model, int port_out) {
    const std::string work = std::string(R"({"taskId":7,"model":")") + model + R"(","input":")" +
                             kInput + R"(","inputHash":")" + core::sha256_hex(kInput) + R"("})";
    httplib::Server server;
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1 << 30);
    server.Get("/work", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(work, "application/json");
    });
    server.Post("/heartbeat",
                [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    server.Post("/work/7/result",
                [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    server.Get("/me", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"walletAddress":"0xabc","tier":"cpu","points":10,"jobsDone":3})",
                      "application/json");
    });
    server.Post("/api/generate", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(R"({"response":")") + kOutput + R"(","done":true})",
                      "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (::write(port_out, &port, sizeof port) != sizeof port || port <= 0) return;
    ::close(port_out);
    server.listen_after_bind();
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

// Our side: what one pass of the worker's loop does, as a task on the program's runtime.
class Ours {
 public:
  explicit Ours(std::string url) : url_(std::move(url)), ollama_(url_) {}

  void pass() { asio::co_spawn(runtime_.executor(), one(), asio::use_future).get(); }

 private:
  asio::awaitable<void> one() {
    const core::backend::BackendClient client(url_, kToken);  // a new one every pass
    auto outcome = co_await core::worker::run_one_job(client, ollama_, 300);
    if (!outcome) die("job step: " + outcome.error().to_string());
    if (!std::holds_alternative<core::worker::Completed>(*outcome)) {
      die("job step: no job completed");
    }
    auto me = co_await client.get_me();
    if (!me) die("get_me: " + me.error().to_string());
    bench::keep(me->points);
  }

  std::string url_;
  const core::engine::OllamaClient ollama_;  // kept for the worker's life
  runtime::Runtime runtime_;                 // a thread per hardware thread, as the program's
};

// The floor: the same exchanges with bare libcurl, one easy handle for the pass's backend
// connection and one kept for the model server's.
class Floor {
 public:
  explicit Floor(std::string url) : url_(std::move(url)), ollama_(curl_easy_init()) {}
  ~Floor() { curl_easy_cleanup(ollama_); }

  void pass(bool model_call) {
    CURL* e = curl_easy_init();
    const std::string work = exchange(e, url_ + "/work", nullptr, true);
    bench::keep(work);
    bench::keep(core::sha256_hex(kInput));
    std::string output;
    if (model_call) {
      const std::string body =
          std::string(R"({"model":"llama3.2:1b","prompt":")") + kInput + R"(","stream":false})";
      output = exchange(ollama_, url_ + "/api/generate", &body, false);
    } else {
      output = std::string("echo:") + kInput;
    }
    const std::string result = R"({"output":")" + output + R"(","outputHash":")" +
                               core::sha256_hex(output) + R"(","execMs":300})";
    const std::string empty;
    exchange(e, url_ + "/heartbeat", &empty, true);
    exchange(e, url_ + "/work/7/result", &result, true);
    bench::keep(exchange(e, url_ + "/me", nullptr, true));
    curl_easy_cleanup(e);
  }

 private:
  static size_t sink(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }

  // GET without a body, POST with one (JSON); the reply body, after checking for a 2xx.
  std::string exchange(CURL* e, const std::string& url, const std::string* body, bool bearer) {
    std::string reply;
    curl_slist* headers = nullptr;
    if (bearer) headers = curl_slist_append(headers, "Authorization: Bearer bench-token");
    if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &sink);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    if (body) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    const CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK || status < 200 || status > 299) die("floor exchange with " + url);
    return reply;
  }

  std::string url_;
  CURL* ollama_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto options = bench::parse_options(argc, argv, {.rounds = 21, .iterations = 200});
  // Both servers start before this process has a thread.
  Backend echo("echo");
  Backend model("llama3.2:1b");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    Ours ours(echo.url());
    Floor floor(echo.url());
    bench::compare(
        "job pass/echo model, 4 exchanges", options, [&] { ours.pass(); },
        [&] { floor.pass(false); }, 0, "<= 1.25x");
  }
  {
    Ours ours(model.url());
    Floor floor(model.url());
    bench::compare(
        "job pass/model call, 5 exchanges", options, [&] { ours.pass(); },
        [&] { floor.pass(true); }, 0, "<= 1.25x");
  }
  return 0;
}
