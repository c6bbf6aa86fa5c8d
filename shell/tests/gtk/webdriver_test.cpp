// The app driven by WebKit's own WebDriver, as the page's in-window tests drive it.
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "runtime/spawn.hpp"
#include "runtime/tree_kill.hpp"
#include "runtime/wait.hpp"
#include "shell/launch.hpp"
#include "test_support/support.hpp"

namespace {

// Starts WebKitWebDriver on a free local port and speaks its HTTP protocol. The destructor kills
// the driver's process tree and reaps it.
class Driver {
 public:
  // port_ is declared before http_, so it is initialised first and the client gets the real port.
  Driver() : port_(test_support::unused_port()), http_("127.0.0.1", port_) {
    runtime::Command command;
    command.program = "WebKitWebDriver";
    command.args = {"--port=" + std::to_string(port_), "--host=127.0.0.1"};
    // The driver runs in a process group of its own, apart from the test's.
    command.new_process_group = true;
    command.stdin_mode = runtime::Command::Stdio::Null;
    command.stdout_mode = runtime::Command::Stdio::Null;
    command.stderr_mode = runtime::Command::Stdio::Inherit;
    auto started = runtime::spawn(command);
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    // pid_ stays -1 when spawning fails, so the destructor does nothing.
    pid_ = started->pid;
    http_.set_connection_timeout(5);
    http_.set_read_timeout(60);
  }
  ~Driver() {
    if (pid_ > 0) {
      runtime::kill_process_tree(pid_);
      (void)runtime::wait_for(pid_);
    }
  }

  // Polls /status every 50 ms for up to 10 seconds, since the driver takes time to start
  // listening.
  bool wait_ready() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto res = http_.Get("/status"); res && res->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Any method other than GET and DELETE is sent as a POST with the JSON body.
  nlohmann::json send(const std::string& method, const std::string& path,
                      const nlohmann::json& body = nlohmann::json::object()) {
    httplib::Result res = method == "GET"      ? http_.Get(path)
                          : method == "DELETE" ? http_.Delete(path)
                                               : http_.Post(path, body.dump(), "application/json");
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(res.error());
      return nullptr;
    }
    // Parsing does not throw: a non-JSON body yields null. Otherwise the "value" member is
    // returned, even on a non-200 answer, where it holds the driver's error.
    auto parsed = nlohmann::json::parse(res->body, nullptr, false);
    if (res->status != 200) ADD_FAILURE() << method << " " << path << ": " << res->body;
    return parsed.is_discarded() ? nlohmann::json() : parsed["value"];
  }

 private:
  int port_;
  pid_t pid_ = -1;
  httplib::Client http_;
};

TEST(WebDriver, DrivesTheMainWebViewOfAnAppStartedForAutomation) {
  auto dir = shell::executable_dir();
  ASSERT_TRUE(dir);
  Driver driver;
  ASSERT_TRUE(driver.wait_ready());

  // Tells the driver which binary to start, and with --automation as its argument.
  nlohmann::json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions",
           {{"binary", (*dir / "shell_automation_app").string()}, {"args", {"--automation"}}}}}}}}};
  auto session = driver.send("POST", "/session", capabilities);
  ASSERT_TRUE(session.is_object() && session.contains("sessionId")) << session.dump();
  std::string base = "/session/" + session["sessionId"].get<std::string>();

  // The page of the app's own origin, with its bridge.
  EXPECT_EQ(driver.send("GET", base + "/title"), "from table");
  auto url = driver.send("GET", base + "/url");
  EXPECT_EQ(url, "shelltest://localhost/index.html");
  // In an async script the last argument is the completion callback. The promise resolves it with
  // invoke's result or with {error: e}.
  auto answer = driver.send("POST", base + "/execute/async",
                            {{"script",
                              "const done = arguments[arguments.length - 1];"
                              "window.__SHELLTEST__.invoke('echo', {from: 'webdriver'}).then(done, "
                              "e => done({error: e}));"},
                             {"args", nlohmann::json::array()}});
  EXPECT_EQ(answer, (nlohmann::json{{"from", "webdriver"}}));

  // Ending the session lets the driver close the app it started.
  driver.send("DELETE", base);
}

}  // namespace
