// The Ollama stand-in program end to end: started the way the application starts its model
// server, prepared and asked through the client, then stopped with the process-tree kill.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/ollama_client.hpp"
#include "runtime/spawn.hpp"
#include "runtime/tree_kill.hpp"
#include "runtime/unique_fd.hpp"
#include "runtime/wait.hpp"
#include "runtime/runtime.hpp"
#include "test_support/support.hpp"
#include "testing/ollama_standin.hpp"
#include "testing/run_async.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::unused_port;

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

class OllamaProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server's helper comes back to this process when the server dies.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::string tmpl = (fs::temp_directory_path() / "ollama-program-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    if (pid_ > 0) runtime::kill_process_tree(pid_);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    fs::remove_all(dir_);
  }

  void start(int port) {
    runtime::Command c;
    c.program = OLLAMA_STANDIN_PROGRAM;
    c.args = {"serve"};
    c.env = {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port)},
             {"OLLAMA_MODELS", (dir_ / "ollama-models").string()}};
    c.new_process_group = true;
    c.stdin_mode = runtime::Command::Stdio::Null;
    c.stdout_mode = runtime::Command::Stdio::Null;
    c.stderr_mode = runtime::Command::Stdio::Pipe;
    auto child = runtime::spawn(c);
    ASSERT_TRUE(child) << child.error();
    pid_ = child->pid;
    // Its log says when it listens; a loaded machine may take a while to get there. The pipe
    // stays open so that later log lines do not fail.
    stderr_ = std::move(child->stderr_fd);
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (log.find("Listening on") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{stderr_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(stderr_.get(), buf, sizeof buf);
      if (n <= 0) break;
      log.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_THAT(log, ::testing::HasSubstr("Listening on 127.0.0.1:" + std::to_string(port))) << log;
  }

  // Real, short pauses, should a readiness attempt fail all the same.
  runtime::ScopedSleeper short_pauses{[](std::chrono::nanoseconds) -> boost::asio::awaitable<void> {
    co_await runtime::real_sleep(100ms);
  }};
  fs::path dir_;
  pid_t pid_ = -1;
  runtime::UniqueFd stderr_;
};

TEST_F(OllamaProgram, PullGenerateAndStopTheTree) {
  const int port = unused_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_NO_FATAL_FAILURE(start(port));

  std::vector<std::string> statuses;
  auto progress = [&](std::string_view s, auto, auto) { statuses.emplace_back(s); };
  auto prepared = http_fixture::run_async(
      core::engine::ensure_model(core::http::Client(), url, "llama3.2:1b", progress));
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "success");

  const core::engine::OllamaClient client(url);
  EXPECT_EQ(http_fixture::run_async(client.generate("llama3.2:1b", "why?")),
            core::Result<std::string>(ollama_standin::answer("llama3.2:1b", "why?")));

  // The server runs a helper of its own; the tree kill takes both.
  std::vector<pid_t> helpers;
  for (int i = 0; i < 500 && helpers.empty(); ++i) {
    helpers = children_of(pid_);
    if (helpers.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(helpers.size(), 1u);
  runtime::kill_process_tree(pid_);
  auto status = runtime::wait_for(pid_);
  pid_ = -1;
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGKILL);
  // The helper, handed to this process when the server died, has been reaped by the kill.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(helpers[0]))) << "helper still there";

  // The model folder keeps the pull for the next run.
  ASSERT_NO_FATAL_FAILURE(start(port));
  statuses.clear();
  prepared = http_fixture::run_async(
      core::engine::ensure_model(core::http::Client(), url, "llama3.2:1b", progress));
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  EXPECT_THAT(statuses, ::testing::IsEmpty());
}

TEST_F(OllamaProgram, ASecondServerOnABusyPortFailsToListen) {
  const int port = unused_port();
  ASSERT_NO_FATAL_FAILURE(start(port));
  runtime::Command second;
  second.program = OLLAMA_STANDIN_PROGRAM;
  second.args = {"serve"};
  second.env = {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port)},
                {"OLLAMA_MODELS", (dir_ / "second").string()}};
  auto captured = runtime::run_and_capture(second, 30s);
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->status.code, 1);
  EXPECT_THAT(captured->err,
              ::testing::HasSubstr("Error: listen tcp 127.0.0.1:" + std::to_string(port)));
}

}  // namespace
