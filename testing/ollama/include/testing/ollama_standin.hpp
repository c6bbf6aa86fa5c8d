#pragma once
// A loopback stand-in for the Ollama model server, for tests and local runs. It answers
//   GET  /api/tags      the models it holds
//   POST /api/pull      a streamed progress in Ollama's shape; the model is held afterwards
//   POST /api/generate  a fixed answer made from the prompt (see answer())
// and records every request it receives. With a models folder, pulled models are kept there as
// files, so that they stay pulled from one run to the next.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ollama_standin {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the system picks one
  std::optional<std::filesystem::path> models_dir;
  std::vector<std::string> models;  // held from the start
  // The pull reply's body as sent, one HTTP chunk per element; empty: pull_progress(model).
  std::vector<std::string> pull_chunks;
  std::chrono::milliseconds chunk_gap{0};  // pause between two pull chunks
  // Receives one line per request, as a real server logs them.
  std::function<void(const std::string&)> log;
};

struct Request {
  std::string method;
  std::string path;
  std::string body;
  std::string content_type;
};

class Server {
 public:
  // Starts listening at once; throws std::runtime_error when the address cannot be bound.
  explicit Server(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  int port() const;
  std::vector<std::string> models() const;
  std::vector<Request> requests() const;

  void wait();  // until stop()
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The answer to a prompt: "[" + model + "] " + prompt.
std::string answer(std::string_view model, std::string_view prompt);
// A pull's progress lines in Ollama's shape, each ending in a line feed, the last "success";
// for a model that cannot be pulled (see pullable()), the manifest error instead.
std::vector<std::string> pull_progress(std::string_view model);
// Names made of letters, digits and . _ - : / that do not begin with "missing".
bool pullable(std::string_view model);

}  // namespace ollama_standin
