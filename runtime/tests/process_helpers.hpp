#pragma once
// What the process tests share: commands to start, a private folder, a line read from a child's
// pipe, what /proc tells of a process, and a fixture that takes in the orphans of a tree.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/spawn.hpp"

namespace runtime_test {

namespace fs = std::filesystem;

inline runtime::Command program(std::string name, std::vector<std::string> args = {}) {
  runtime::Command c;
  c.program = std::move(name);
  c.args = std::move(args);
  return c;
}

inline runtime::Command sh(std::string script) {
  return program("sh", {"-c", std::move(script)});
}

// A private folder for files a test needs, removed afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "process-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path write(const std::string& name, const std::string& text, fs::perms perms) const {
    fs::path p = path / name;
    std::ofstream(p) << text;
    fs::permissions(p, perms);
    return p;
  }
};

// Reads one line from the pipe, giving up after a few seconds so that a fault cannot hang.
inline std::string read_line(int fd) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

struct ProcState {
  bool exists;
  char state;
  pid_t ppid;
};

inline ProcState proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return {false, '?', 0};
  auto close = line.rfind(')');
  std::istringstream rest(line.substr(close + 1));
  ProcState s{true, '?', 0};
  rest >> s.state >> s.ppid;
  return s;
}

// Living (non-zombie) processes whose parent is this test process.
inline std::vector<pid_t> living_children() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    auto s = proc_state(pid);
    if (s.exists && s.ppid == ::getpid() && s.state != 'Z' && s.state != 'X') out.push_back(pid);
  }
  return out;
}

// Orphaned descendants come back to the test process, so the test can see how they ended.
class ProcessTree : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  // Whether the process ends (or has ended) within a few seconds; a zombie counts as ended.
  static bool ends(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = proc_state(pid);
      if (!s.exists || s.state == 'Z') return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // A leader of its own group whose child (sleep) prints its pid: root and child.
  static std::pair<runtime::ChildProcess, pid_t> group_with_child(const std::string& then) {
    auto command = sh("sleep 60 & echo $!; " + then);
    command.new_process_group = true;
    auto child = runtime::spawn(command);
    EXPECT_TRUE(child) << child.error();
    pid_t grandchild =
        static_cast<pid_t>(std::strtol(read_line(child->stdout_fd.get()).c_str(), nullptr, 10));
    EXPECT_GT(grandchild, 0);
    return {std::move(*child), grandchild};
  }
};

}  // namespace runtime_test
