// The Ollama sidecar: its start (models folder, command line, environment), the forwarding of
// its output, and the stop of its whole process tree. Stand-in programs are small scripts.
#include "sidecar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "app_config/app_config.hpp"
#include "app_harness.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace {

using app_test::LineLog;
using app_test::ScopedEnv;
using app_test::TempDir;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Each event becomes exactly one line that starts with "[ollama] ". Only trailing white space and
// line ends are trimmed, while leading spaces stay. Control characters inside the line are written
// out as escapes, so text from the server can never produce a second log line.
TEST(SidecarEventLine, DecodesAndTrimsTheEnd) {
  struct Case {
    shell::CommandEvent event;
    std::string line;
  };
  // Traced cases: "  ab  \n" keeps its two leading spaces and loses the rest, so it becomes
  // "[ollama]   ab". A lone CR at the end is treated as a line end. An invalid byte, or a
  // multibyte sequence cut off at the end, becomes the same three-byte sequence. CR, LF, ESC, DEL
  // and the two non-ASCII separators inside the text are escaped, but a tab is kept as it is.
  const Case cases[] = {
      {shell::StdoutLine{"abc\r\n"}, "[ollama] abc"},
      {shell::StderrLine{"abc\n"}, "[ollama] abc"},
      {shell::StdoutLine{"   \n"}, "[ollama] "},
      {shell::StdoutLine{"  ab  \n"}, "[ollama]   ab"},
      {shell::StdoutLine{"progress 10%\r"}, "[ollama] progress 10%"},
      {shell::StdoutLine{"no end"}, "[ollama] no end"},
      // Unicode white space at the end goes too: U+3000, U+00A0, U+2028.
      {shell::StdoutLine{"x\xE3\x80\x80\xC2\xA0\xE2\x80\xA8\n"}, "[ollama] x"},
      {shell::StderrLine{"bad \xFF byte\n"}, "[ollama] bad \xEF\xBF\xBD byte"},
      {shell::StdoutLine{"cut \xE2\x80"}, "[ollama] cut \xEF\xBF\xBD"},
      // Outside text cannot end the line or steer the terminal.
      {shell::StdoutLine{"fake\n[ollama] terminated: x\n"},
       "[ollama] fake\\n[ollama] terminated: x"},
      {shell::StdoutLine{"mid\rline\r\n"}, "[ollama] mid\\rline"},
      {shell::StderrLine{"\x1B[31mred\x1B[0m\n"}, "[ollama] \\x1b[31mred\\x1b[0m"},
      // A tab forges nothing: an indented stack trace keeps its shape.
      {shell::StdoutLine{"a\tb\n"}, "[ollama] a\tb"},
      {shell::StderrLine{"\tgoroutine 1 [running]:\t\n"}, "[ollama] \tgoroutine 1 [running]:"},
      {shell::StdoutLine{"del\x7F nel\xC2\x85 sep\xE2\x80\xA9x\n"},
       "[ollama] del\\x7f nel\\u{0085} sep\\u{2029}x"},
      {shell::ReadError{"Bad file descriptor (os error 9)"},
       "[ollama] error: Bad file descriptor (os error 9)"},
  };
  // Each case goes through sidecar_event_line on its own, with no state carried from one event to
  // the next.
  for (const auto& c : cases) EXPECT_EQ(app_lib::sidecar_event_line(c.event), c.line);

  // Only parts of the end line are checked, not the whole line. Exit code and signal are
  // optionals, shown as Some(n) or None.
  const auto exited = app_lib::sidecar_event_line(shell::Terminated{1, std::nullopt});
  EXPECT_THAT(exited, StartsWith("[ollama] terminated: "));
  EXPECT_THAT(exited, HasSubstr("code: Some(1)"));
  EXPECT_THAT(exited, HasSubstr("signal: None"));
  // This is a signal 9 with no exit code, the shape that a killed server's end takes.
  const auto killed = app_lib::sidecar_event_line(shell::Terminated{std::nullopt, 9});
  EXPECT_THAT(killed, HasSubstr("code: None"));
  EXPECT_THAT(killed, HasSubstr("signal: Some(9)"));
}

using app_test::process_gone;

// Every test gets a fresh data home and script folder. The app is built from the embedded asset
// table with the process-launch plugin, on a two-thread runtime.
class Sidecar : public ::testing::Test {
 protected:
  Sidecar() {
    auto context = app_lib::build_app_context(app_lib::embedded_asset_table());
    EXPECT_TRUE(context) << context.error();
    shell::Builder builder;
    builder.executor(rt_.executor()).plugin_process_launch();
    auto built = builder.build(std::move(*context));
    EXPECT_TRUE(built) << built.error();
    // The optional lets the App be stored in the constructor body, after the builder has produced
    // it.
    app_.emplace(std::move(*built));
  }

  shell::AppHandle handle() const { return app_->handle(); }
  // This is where the sidecar's models folder must land under XDG_DATA_HOME. Tests compare the
  // server's OLLAMA_MODELS against this path.
  std::filesystem::path models_dir() const {
    return data_.path() / "com.orvek.tesselin" / "ollama-models";
  }

  std::expected<shell::Child, std::string> start(const std::string& body) {
    scripts_.script("ollama", body);
    return app_lib::start_sidecar(handle(), {scripts_.path(), log_->writer()});
  }
  // Passes through the result of wait_for, and tests assert on it. The end line is expected to be
  // the last line written.
  bool terminated() const {
    return log_->wait_for([](const std::vector<std::string>& lines) {
      return !lines.empty() && lines.back().starts_with("[ollama] terminated: ");
    });
  }

  TempDir data_;
  TempDir scripts_;
  // Members initialise in declaration order, so data_ must come before this line, which reads
  // data_.path().
  ScopedEnv data_home_{"XDG_DATA_HOME", data_.path().string()};
  // Held by shared_ptr and replaced per round in StopLeavesNoProcessOfTheTree, so start() always
  // hands over the current log.
  std::shared_ptr<LineLog> log_ = std::make_shared<LineLog>();
  runtime::Runtime rt_{2};
  // Declared after rt_, so the App is destroyed before the runtime it runs on.
  std::optional<shell::App> app_;
};

TEST_F(Sidecar, ServesWithItsOwnModelsFolderAndAddressAndForwardsEveryLine) {
  // The user's own values must not reach the server.
  ScopedEnv models("OLLAMA_MODELS", "/somewhere/else");
  ScopedEnv host("OLLAMA_HOST", "0.0.0.0:1");
  // The script prints its arguments and, on standard error, the two variables. It then prints a
  // CRLF line, a padded line, an invalid byte and a piece with no newline, and exits 1.
  auto child = start(
      "echo \"args=$*\"\n"
      "echo \"models=$OLLAMA_MODELS host=$OLLAMA_HOST\" >&2\n"
      "printf 'abc\\r\\n'\n"
      "printf '  two  \\n'\n"
      "printf 'bad \\377 byte\\n'\n"
      "printf 'piece'\n"
      "exit 1\n");
  ASSERT_TRUE(child) << child.error();
  // The folder already exists when start returns, so it is made before the spawn.
  EXPECT_TRUE(std::filesystem::is_directory(models_dir()));
  // Lines are read only once the end line is in, so nothing is missed.
  ASSERT_TRUE(terminated());

  const auto lines = log_->lines();
  EXPECT_THAT(lines, Contains("[ollama] args=serve"));
  EXPECT_THAT(lines,
              Contains("[ollama] models=" + models_dir().string() + " host=127.0.0.1:11434"));
  // Standard output keeps its order; standard error may come in anywhere.
  std::vector<std::string> out;
  // The standard error line and the end line are dropped because their place among the other lines
  // is not fixed.
  for (const auto& l : lines)
    if (!l.starts_with("[ollama] models=") && !l.starts_with("[ollama] terminated"))
      out.push_back(l);
  // "piece" has no newline, yet it still comes out as its own line when the stream ends.
  EXPECT_EQ(out, (std::vector<std::string>{"[ollama] args=serve", "[ollama] abc", "[ollama]   two",
                                           "[ollama] bad \xEF\xBF\xBD byte", "[ollama] piece"}));
  EXPECT_THAT(lines.back(), HasSubstr("code: Some(1)"));
  EXPECT_THAT(lines.back(), HasSubstr("signal: None"));

  // Quit after the server ended by itself: nothing to stop, nothing written.
  const auto before = log_->lines().size();
  app_lib::stop_sidecar(std::move(*child));
  // Stopping a child that has already exited adds no line to the log.
  EXPECT_EQ(log_->lines().size(), before);
}

TEST_F(Sidecar, AModelsFolderWhosePathIsNotUtf8IsTheOneTheServerGets) {
  const auto odd = data_.path() / "d\xFFta";
  // This inner ScopedEnv overrides the fixture's value for this test. The path holds a byte that
  // is not valid UTF-8.
  ScopedEnv data_home("XDG_DATA_HOME", odd.string());
  // Prints "exists" only if the exact folder it was handed exists, so the path must reach the
  // server byte for byte.
  auto child = start("[ -d \"$OLLAMA_MODELS\" ] && echo exists || echo missing\n");
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(terminated());
  EXPECT_TRUE(std::filesystem::is_directory(odd / "com.orvek.tesselin" / "ollama-models"));
  EXPECT_EQ(log_->lines().front(), "[ollama] exists");
}

// Covers two kinds of helper. The first is a plain background child. The second is started through
// setsid, so it sits in a new session and its parent shell has already exited. stop_sidecar must
// end both.
TEST_F(Sidecar, StopLeavesNoProcessOfTheTree) {
  // A helper of the server's own, and a daemon: it left its session and lost its parent.
  for (const char* helper_start :
       {"sleep 300 &\necho \"helper $!\"\n", "setsid sh -c 'sleep 300 & echo \"helper $!\"'\n"}) {
    SCOPED_TRACE(helper_start);
    // A new log each round keeps front() pointing at this round's helper line.
    log_ = std::make_shared<LineLog>();
    // The final sleep keeps the server itself alive until it is stopped.
    auto child = start(std::string(helper_start) + "sleep 300\n");
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(log_->wait_for([](const auto& lines) {
      return !lines.empty() && lines.front().starts_with("[ollama] helper ");
    }));
    const auto server = static_cast<pid_t>(child->pid());
    const pid_t helper =
        std::stoi(log_->lines().front().substr(std::string("[ollama] helper ").size()));
    // Both processes are alive before the stop, so the stop is what ends them.
    ASSERT_FALSE(process_gone(server));
    ASSERT_FALSE(process_gone(helper));

    app_lib::stop_sidecar(std::move(*child));
    // Checked straight after stop_sidecar returns, with no extra wait by the test.
    EXPECT_TRUE(process_gone(server));
    EXPECT_TRUE(process_gone(helper));
    ASSERT_TRUE(terminated());
    // The server's end line reports the kill signal 9.
    EXPECT_THAT(log_->lines().back(), HasSubstr("signal: Some(9)"));
  }
}

// The server exits with code 3, but its background helper keeps the output pipes open. The end
// line must still arrive, and the helper must still be reachable through the Child when the app
// quits.
TEST_F(Sidecar, ACrashedServersEndIsToldAndWhatItLeftIsStoppedAtQuit) {
  // The server ends, its helper lives on with the output pipes open.
  auto child = start("sleep 300 &\necho \"helper $!\"\nexit 3\n");
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(terminated());
  const auto lines = log_->lines();
  ASSERT_THAT(lines.front(), StartsWith("[ollama] helper "));
  EXPECT_THAT(lines.back(), HasSubstr("code: Some(3)"));
  const pid_t helper = std::stoi(lines.front().substr(std::string("[ollama] helper ").size()));
  ASSERT_FALSE(process_gone(helper));

  app_lib::stop_sidecar(std::move(*child));
  EXPECT_TRUE(process_gone(helper));
}

TEST_F(Sidecar, AMissingProgramFailsToSpawnButTheFolderIsMade) {
  // The real path: "ollama" beside the test executable, where there is none.
  auto child = app_lib::start_sidecar(handle(), {std::nullopt, log_->writer()});
  ASSERT_FALSE(child);
  EXPECT_THAT(child.error(), StartsWith("spawn ollama: "));
  EXPECT_THAT(child.error(), HasSubstr("No such file or directory"));
  // The folder is made even though the spawn fails, because folder creation comes first.
  EXPECT_TRUE(std::filesystem::is_directory(models_dir()));
  // An existing folder is fine the second time.
  child = app_lib::start_sidecar(handle(), {scripts_.path(), log_->writer()});
  ASSERT_FALSE(child);
  EXPECT_THAT(child.error(), StartsWith("spawn ollama: "));
}

// Each failure carries its own prefix: "create models dir", "resolve models dir" and "sidecar
// resolve".
TEST_F(Sidecar, EachFailedStepNamesItself) {
  {
    // A file where the application's data folder should be.
    std::ofstream(data_.path() / "com.orvek.tesselin") << "x";
    auto child = start("exit 0\n");
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), "create models dir " + models_dir().string() + ": Not a directory");
    // The file is removed so the later blocks do not run into it.
    std::filesystem::remove(data_.path() / "com.orvek.tesselin");
  }
  {
    // With both XDG_DATA_HOME and HOME unset, no models folder can be resolved.
    ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    auto child = start("exit 0\n");
    ASSERT_FALSE(child);
    EXPECT_THAT(child.error(), StartsWith("resolve models dir: "));
  }
  {
    // Without the process-launch facility there is no sidecar command to make.
    shell::Builder builder;
    auto context = app_lib::build_app_context(app_lib::embedded_asset_table());
    auto built = builder.executor(rt_.executor()).build(std::move(*context));
    ASSERT_TRUE(built);
    auto child = app_lib::start_sidecar(built->handle(), {std::nullopt, log_->writer()});
    ASSERT_FALSE(child);
    EXPECT_THAT(child.error(), StartsWith("sidecar resolve: "));
  }
}

}  // namespace
