// The program as scripts use it: flags, the ready file, and a clean stop on SIGTERM or SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "stack_support.hpp"

// Declared here because posix_spawn needs the environment to pass on, so the child sees the same
// variables as the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Starts STACK_PROGRAM with `args` after the program path, and returns -1 if posix_spawn fails.
// The argv entries point into the strings of `args`, so `args` must stay alive until posix_spawn
// returns.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // posix_spawn takes non-const char pointers, hence the const_cast; the strings are only read.
  argv.push_back(const_cast<char*>(STACK_PROGRAM));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // argv has to end with a null pointer for the child to find its end.
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, STACK_PROGRAM, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The exit status, or none if the process is still running after `limit` (it is then killed).
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG polls without blocking, once every 10 ms. A process ended by a signal reports -1, so
    // it never matches the 0, 1 or 2 the tests expect.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Kills and reaps a process that has not ended in time, so a hung program neither outlives the
  // test nor stays behind as a zombie.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// Polls every 10 ms until the file exists, then reads each "key=value" line into the map; for
// example "backend_port=40123" gives {"backend_port", 40123}. Lines without '=' are skipped,
// std::stoi throws on a value that is not a number, and an empty map means the limit passed first.
std::map<std::string, int> read_ready(const fs::path& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) {
      std::map<std::string, int> ports;
      std::ifstream in(path);
      std::string line;
      while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) ports[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
      }
      return ports;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// The parameter is the signal sent to stop the program. The scratch folder is named after this
// process's pid, and TearDown removes it along with the ready file.
class StackProgram : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("stack-program-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_P(StackProgram, ServesUntilSignalledAndRemovesItsReadyFile) {
  const fs::path ready = dir_ / "ready";
  // Port 0 lets each server take a free port, and the ready file tells the test which ones. The
  // two initial jobs are what /_stack/state reports as queued further down.
  const pid_t pid = spawn({"--backend-port", "0", "--issuer-port", "0", "--ready-file",
                           ready.string(), "--initial-jobs", "2", "--job-interval-ms", "0"});
  ASSERT_GT(pid, 0);
  auto ports = read_ready(ready, std::chrono::seconds(20));
  // Both ports must be present. The child is killed and reaped before FAIL(), because FAIL()
  // returns from the test and would otherwise leave it running.
  if (ports.size() != 2) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "no ready file";
  }
  ASSERT_GT(ports["backend_port"], 0);
  ASSERT_GT(ports["issuer_port"], 0);

  auto backend = stack_test::client("http://127.0.0.1:" + std::to_string(ports["backend_port"]));
  auto res = backend->Get("/leaderboard");
  EXPECT_TRUE(res && res->status == 200);
  res = backend->Get("/_stack/state");
  ASSERT_TRUE(res && res->status == 200);
  EXPECT_EQ(stack_test::json::parse(res->body)["jobs"]["queued"], 2);
  // The issuer was started with the dev client: a token for it opens a session.
  const std::string issuer_url = "http://127.0.0.1:" + std::to_string(ports["issuer_port"]);
  auto token = stack_test::fetch_id_token(issuer_url, "tesselin-dev-client", "tesselin-dev-secret");
  ASSERT_TRUE(token);
  // The backend accepts the token only if it trusts this issuer, which checks that the two
  // processes were wired together.
  res = backend->Post("/auth", stack_test::json{{"idToken", *token}}.dump(), "application/json");
  EXPECT_TRUE(res && res->status == 200);

  // Sends SIGTERM or SIGINT. Either one must give exit status 0 and remove the ready file.
  kill(pid, GetParam());
  EXPECT_EQ(wait_exit(pid, std::chrono::seconds(10)), 0);
  EXPECT_FALSE(fs::exists(ready));
}

// Runs the test above once for each signal.
INSTANTIATE_TEST_SUITE_P(Signals, StackProgram, ::testing::Values(SIGTERM, SIGINT));

// Without the flag the issuer redirects at once (above); with it a person gets the page.
TEST_F(StackProgram, SignInPageFlagShowsThePage) {
  const fs::path ready = dir_ / "ready";
  // Same launch as above, but with the page enabled and no job flags.
  const pid_t pid = spawn({"--sign-in-page", "--backend-port", "0", "--issuer-port", "0",
                           "--ready-file", ready.string()});
  ASSERT_GT(pid, 0);
  auto ports = read_ready(ready, std::chrono::seconds(20));
  if (ports.size() != 2) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "no ready file";
  }
  auto issuer = stack_test::client("http://127.0.0.1:" + std::to_string(ports["issuer_port"]));
  auto res =
      issuer->Get("/o/oauth2/v2/auth", stack_test::authorization_params("tesselin-dev-client"), {});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("Sign in as provider@example.com"), std::string::npos) << res->body;
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, std::chrono::seconds(10)), 0);
}

// Each case must end with exit status 2: an unknown flag, a port above 65535, a port that is not a
// number, and a flag with no value.
TEST(StackProgramFlags, RefusesUnknownFlagsAndBadValues) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus", "1"},
      {"--backend-port", "70000"},
      {"--issuer-port", "x"},
      {"--backend-port"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    const pid_t pid = spawn(args);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid, std::chrono::seconds(10)), 2);
  }
}

TEST(StackProgramFlags, ReportsAPortInUse) {
  // cpp-httplib binds with SO_REUSEPORT, the most permissive way another server can hold a port.
  httplib::Server taken;
  // Holds a loopback port with a bound socket; no listen loop is needed for the port to count as
  // taken.
  const int port = taken.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  for (const char* flag : {"--backend-port", "--issuer-port"}) {
    SCOPED_TRACE(flag);
    const std::string other =
        std::string(flag) == "--backend-port" ? "--issuer-port" : "--backend-port";
    // The other port is 0, so only the flag under test can collide.
    const pid_t pid = spawn({flag, std::to_string(port), other, "0"});
    ASSERT_GT(pid, 0);
    // Status 1 marks a port in use, which keeps it apart from the 2 given for bad flags.
    EXPECT_EQ(wait_exit(pid, std::chrono::seconds(20)), 1);
  }
}

}  // namespace
