// One pass of the job worker against an in-process loopback backend: a new backend client,
// the job step (fetch, generate, heartbeat, submit) and the account refresh, as the worker
// runs it. The floor does the same exchanges with bare libcurl easy handles against the same
// server. Two flavours: the "echo" model (four exchanges) and a real model call (five, the
// generate answered by the same server standing in for the model server).
#include <curl/curl.h>
#include <httplib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "bench.hpp"
#include "core/backend.hpp"
#include "core/digest.hpp"
#include "core/engine.hpp"
#include "core/worker.hpp"

namespace {

namespace asio = boost::asio;

constexpr const char* kToken = "bench-token";
constexpr const char* kInput = "Say hello in one word.";
constexpr const char* kOutput = "Hello";

void die(const std::string& what) {
  std::fprintf(stderr, "job_pass_bench: %s\n", what.c_str());
  std::exit(1);
}

class Backend {
 public:
  Backend() {
    const std::string hash = core::sha256_hex(kInput);
    for (const char* model : {"echo", "llama3.2:1b"}) {
      work_[model] = std::string(R"({"taskId":7,"model":")") + model + R"(","input":")" + kInput +
                     R"(","inputHash":")" + hash + R"("})";
    }
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1 << 30);
    server_.Get("/work", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(work_[model_], "application/json");
    });
    server_.Post("/heartbeat",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    server_.Post("/work/7/result",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    server_.Get("/me", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"walletAddress":"0xabc","tier":"cpu","points":10,"jobsDone":3})",
                      "application/json");
    });
    server_.Post("/api/generate", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(R"({"response":")") + kOutput + R"(","done":true})",
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) die("cannot listen on 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Backend() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void offer(const char* model) { model_ = model; }

 private:
  httplib::Server server_;
  std::map<std::string, std::string> work_;
  std::string model_ = "echo";
  int port_ = 0;
  std::thread thread_;
};

// Our side: what one pass of the worker's loop does.
class Ours {
 public:
  explicit Ours(std::string url) : url_(std::move(url)), ollama_(url_) {}

  void pass() {
    asio::co_spawn(io_, one(), [](const std::exception_ptr& e) {
      if (e) die("pass threw");
    });
    io_.restart();
    io_.run();
  }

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
  asio::io_context io_;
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
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Backend backend;
  {
    Ours ours(backend.url());
    Floor floor(backend.url());
    backend.offer("echo");
    bench::compare(
        "job pass/echo model, 4 exchanges", options, [&] { ours.pass(); },
        [&] { floor.pass(false); }, 0, "<= 1.25x");
    backend.offer("llama3.2:1b");
    bench::compare(
        "job pass/model call, 5 exchanges", options, [&] { ours.pass(); },
        [&] { floor.pass(true); }, 0, "<= 1.25x");
  }
  return 0;
}
