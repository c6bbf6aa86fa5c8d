#include "testing/ollama_standin.hpp"

#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "test_support/listen.hpp"

namespace ollama_standin {

namespace fs = std::filesystem;
using nlohmann::json;

std::string answer(std::string_view model, std::string_view prompt) {
  return "[" + std::string(model) + "] " + std::string(prompt);
}

bool pullable(std::string_view model) {
  // substr(0, 7) on a shorter name returns the whole name, so "miss" is still pullable; an empty
  // name is not.
  if (model.empty() || model.substr(0, 7) == "missing") return false;
  return std::all_of(model.begin(), model.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._-:/").find(c) != std::string_view::npos;
  });
}

std::vector<std::string> pull_progress(std::string_view model) {
  auto line = [](const json& j) { return j.dump() + "\n"; };
  std::vector<std::string> out{line({{"status", "pulling manifest"}})};
  if (!pullable(model)) {
    out.push_back(line({{"error", "pull model manifest: file does not exist"}}));
    return out;
  }
  // One layer, reported in four steps, as a real pull of a small model looks.
  const std::string digest = "sha256:" + std::string(64, '7');
  const std::uint64_t total = 1321082688;
  out.push_back(line({{"status", "pulling 777777777777"}, {"digest", digest}, {"total", total}}));
  // Each step reports a quarter more: part 1 gives 330270672, part 4 gives the full total. With
  // the lines around it, a pullable model gets nine lines.
  for (std::uint64_t part = 1; part <= 4; ++part)
    out.push_back(line({{"status", "pulling 777777777777"},
                        {"digest", digest},
                        {"total", total},
                        {"completed", total * part / 4}}));
  out.push_back(line({{"status", "verifying sha256 digest"}}));
  out.push_back(line({{"status", "writing manifest"}}));
  out.push_back(line({{"status", "success"}}));
  return out;
}

namespace {

// Model names become file names that cannot leave the folder: everything but letters, digits,
// '.', '_' and '-' is written as %XX, and a leading '.' too.
std::string file_name_of(std::string_view model) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < model.size(); ++i) {
    const auto c = static_cast<unsigned char>(model[i]);
    // A '.' is plain only after the first character, so "." or ".." can never become a file name.
    // A '/' and a literal '%' are always encoded, so names cannot name a path and decoding gets
    // the same name back.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || (c == '.' && i > 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high and low nibbles become two hex digits, e.g. ':' (0x3A) gives "%3A", so
      // "llama3:8b" is stored as "llama3%3A8b".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> model_of_file(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      out += name[i];
      continue;
    }
    // A '%' needs two characters after it; a name that ends too soon is not a model, and
    // list_models skips it.
    if (i + 2 >= name.size()) return std::nullopt;
    try {
      out += static_cast<char>(std::stoi(name.substr(i + 1, 2), nullptr, 16));
    } catch (...) {
      return std::nullopt;
    }
    i += 2;
  }
  return out;
}

bool says_success(std::string_view chunk) {
  // This matches only compact JSON as dump() writes it, with no spaces, so custom pull_chunks must
  // be written the same way to add the model early.
  return chunk.find(R"("status":"success")") != std::string_view::npos;
}

json error_body(const std::string& text) {
  return json{{"error", text}};
}

}  // namespace

struct Server::Impl {
  Options options;
  httplib::Server http;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  std::vector<std::string> memory_models;  // without a models folder
  std::vector<Request> requests;

  std::vector<std::string> list_models() const {
    std::lock_guard lock(mutex);
    // The memory list comes back in insertion order; only folder listings are sorted.
    if (!options.models_dir) return memory_models;
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overload leaves the list empty when the folder is missing or unreadable,
    // instead of throwing.
    for (const auto& e : fs::directory_iterator(*options.models_dir, ec)) {
      if (!e.is_regular_file()) continue;
      if (auto m = model_of_file(e.path().filename().string())) out.push_back(*m);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  bool holds(const std::string& model) const {
    // list_models takes the mutex itself, so holds must be called without holding it.
    auto all = list_models();
    return std::find(all.begin(), all.end(), model) != all.end();
  }

  void add_model(const std::string& model) {
    // holds runs before the lock is taken, since the mutex is not recursive and taking it first
    // would deadlock.
    if (holds(model)) return;
    std::lock_guard lock(mutex);
    if (options.models_dir) {
      std::ofstream(*options.models_dir / file_name_of(model))
          << "stand-in model " << model << "\n";
    } else {
      memory_models.push_back(model);
    }
  }

  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    requests.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type")});
  }

  void log(const std::string& line) {
    if (options.log) options.log(line);
  }

  void routes() {
    http.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      log("[GIN] " + std::to_string(res.status) + " | " + req.method + " \"" + req.path + "\"");
    });

    http.Get("/api/tags", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      json models = json::array();
      for (const auto& m : list_models())
        models.push_back(
            {{"name", m}, {"model", m}, {"size", 1321098329}, {"details", {{"format", "gguf"}}}});
      res.set_content(json{{"models", models}}.dump(), "application/json");
    });

    http.Post("/api/pull", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // Parsing without exceptions turns bad JSON into a value that is not an object, so it falls
      // into the 400 reply below.
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("model") || !body["model"].is_string()) {
        res.status = 400;
        res.set_content(error_body("invalid request").dump(), "application/json");
        return;
      }
      const std::string model = body["model"];
      // Streaming is the default; only a literal false turns it off.
      const bool stream = !body.contains("stream") || body["stream"] != false;
      std::vector<std::string> chunks =
          options.pull_chunks.empty() ? pull_progress(model) : options.pull_chunks;
      // Whether the model is added follows its name even when custom pull_chunks say otherwise.
      const bool ok = pullable(model);
      // Without streaming, the chunks are not sent: a single success or error object is the whole
      // reply, with status 500 for a model that cannot be pulled.
      if (!stream) {
        if (ok) add_model(model);
        res.status = ok ? 200 : 500;
        res.set_content((ok ? json{{"status", "success"}}
                            : error_body("pull model manifest: file does not exist"))
                            .dump(),
                        "application/json");
        return;
      }
      auto gap = options.chunk_gap;
      res.set_chunked_content_provider(
          "application/x-ndjson",
          [this, chunks = std::move(chunks), model, ok, gap, next = std::size_t{0}](
              std::size_t, httplib::DataSink& sink) mutable {
            // httplib calls the provider again and again; next carries the position between calls,
            // and the gap is slept only between chunks, never before the first.
            if (next < chunks.size()) {
              if (next > 0 && gap.count() > 0) std::this_thread::sleep_for(gap);
              const auto& c = chunks[next++];
              // As with the real server, the model is there before "success" goes out: a
              // client that has read it may use the model at once.
              if (ok && says_success(c)) add_model(model);
              // An empty chunk is skipped but still counts as a step; a failed write returns
              // false, which ends the response.
              if (!c.empty() && !sink.write(c.data(), c.size())) return false;
              return true;
            }
            // Adding again at the end covers custom chunks that never say success; for a model
            // already held, add_model does nothing.
            if (ok) add_model(model);
            sink.done();
            return true;
          });
    });

    http.Post("/api/generate", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("model") || !body["model"].is_string() ||
          (body.contains("prompt") && !body["prompt"].is_string())) {
        res.status = 400;
        res.set_content(error_body("invalid request").dump(), "application/json");
        return;
      }
      const std::string model = body["model"];
      // Only held models answer; pulling is needed first unless the model was given in Options.
      if (!holds(model)) {
        res.status = 404;
        res.set_content(
            error_body("model \"" + model + "\" not found, try pulling it first").dump(),
            "application/json");
        return;
      }
      const std::string prompt = body.value("prompt", "");
      const std::string text = answer(model, prompt);
      // The streamed reply is two NDJSON lines: the whole answer, then a done object with an empty
      // response. Model "m" with prompt "hi" answers "[m] hi".
      const bool stream = !body.contains("stream") || body["stream"] != false;
      json done = {{"model", model},
                   {"created_at", "2026-12-01T09:12:44.817236Z"},
                   {"done", true},
                   {"done_reason", "stop"}};
      if (!stream) {
        done["response"] = text;
        res.set_content(done.dump(), "application/json");
        return;
      }
      json piece = {{"model", model},
                    {"created_at", "2026-12-01T09:12:44.817236Z"},
                    {"response", text},
                    {"done", false}};
      done["response"] = "";
      res.set_content(piece.dump() + "\n" + done.dump() + "\n", "application/x-ndjson");
    });
  }
};

Server::Server(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.models_dir) fs::create_directories(*impl_->options.models_dir);
  // In memory mode this seeding alone holds the models and the add_model calls below find them
  // held; with a folder, memory_models is never read and add_model writes a file for each one
  // missing.
  impl_->memory_models = impl_->options.models;
  for (const auto& m : impl_->options.models) impl_->add_model(m);
  impl_->http.set_tcp_nodelay(true);
  // cpp-httplib's default adds SO_REUSEPORT, which would let a second server share a port in
  // use; like the real server, a second one must fail to bind instead.
  impl_->http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  impl_->routes();
  const auto& host = impl_->options.host;
  if (impl_->options.port == 0) {
    // Port 0 lets the system choose; bind_to_any_port returns the chosen port, or a negative value
    // on failure.
    impl_->port = impl_->http.bind_to_any_port(host);
  } else if (impl_->http.bind_to_port(host, impl_->options.port)) {
    impl_->port = impl_->options.port;
  }
  // A fixed port that failed to bind leaves port at 0, so both failures end here.
  if (impl_->port <= 0)
    throw std::runtime_error("cannot listen on " + host + ":" +
                             std::to_string(impl_->options.port));
  // Listening starts only after binding has succeeded, so a thrown constructor leaves no thread
  // behind.
  impl_->thread = test_support::listen_in_background(impl_->http);
}

Server::~Server() {
  // Stopping first lets the join return instead of waiting for requests forever.
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string Server::url() const {
  return "http://" + impl_->options.host + ":" + std::to_string(impl_->port);
}
int Server::port() const {
  return impl_->port;
}
std::vector<std::string> Server::models() const {
  return impl_->list_models();
}

std::vector<Request> Server::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void Server::wait() {
  // This returns only once stop() has ended the listening.
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Server::stop() {
  impl_->http.stop();
}

}  // namespace ollama_standin
