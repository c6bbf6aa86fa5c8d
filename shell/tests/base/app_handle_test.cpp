/*
 * Checks AppHandle: type-keyed managed state shared by all copies of a handle, window lookup by
 * label, window operations and exit forwarded to a Platform, and coroutines spawned on a
 * thread-pool executor. FakePlatform records each call with the thread it ran on. That lets the
 * tests show that calls from other threads are queued and run only when the GLib default main
 * context is iterated on the thread marked by main_thread::set_current. The last test resolves the
 * app data folder under different XDG_DATA_HOME and HOME values.
 */
#include "shell/app_handle.hpp"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/app_core.hpp"
#include "shell/main_thread.hpp"

namespace {

using shell::AppHandle;
using shell::detail::WindowOp;

// value is atomic so tests can write through the reference that state returns and read it from
// other threads.
struct Counter {
  explicit Counter(int v) : value(v) {}
  std::atomic<int> value;
};
struct Other {};

// Records what reached the GUI layer and on which thread.
class FakePlatform : public shell::detail::Platform {
 public:
  // Calls are recorded under the mutex because a test may read them while calls arrive. With fail
  // set, the call is still recorded and then returns the error "cannot".
  std::expected<void, std::string> window_op(const std::string& label, WindowOp op) override {
    std::lock_guard lock(mutex);
    ops.emplace_back(label, op);
    threads.push_back(std::this_thread::get_id());
    if (fail) return std::unexpected(std::string("cannot"));
    return {};
  }
  void request_exit(int code) override {
    std::lock_guard lock(mutex);
    exits.push_back(code);
    threads.push_back(std::this_thread::get_id());
  }
  // Counts window operations and exits together, since both append to threads.
  std::size_t calls() {
    std::lock_guard lock(mutex);
    return threads.size();
  }

  std::mutex mutex;
  bool fail = false;
  std::vector<std::pair<std::string, WindowOp>> ops;
  std::vector<int> exits;
  std::vector<std::thread::id> threads;
};

// Iterates the default main context until `done` holds; bounded.
template <class Pred>
bool pump_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Each pass runs at most one non-blocking iteration, so queued main-thread work is dispatched,
  // then sleeps 1 ms. It gives false once the deadline passes, after 5 s by default.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class AppHandleTest : public ::testing::Test {
 protected:
  // The test thread is marked as the main thread before anything is forwarded, and "main" is the
  // window that get_window finds below.
  void SetUp() override {
    shell::main_thread::set_current();
    handle.core()->attach(platform);
    handle.core()->add_window("main");
  }
  // pool is declared before handle, so the executor exists when handle is created and outlives it
  // on destruction.
  boost::asio::thread_pool pool{2};
  AppHandle handle = AppHandle::create(pool.get_executor());
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
};

// manage returns true only for a type's first registration; later calls keep the first value.
TEST_F(AppHandleTest, ManagedStateIsFoundByTypeAndTheFirstRegistrationStays) {
  EXPECT_EQ(handle.try_state<Counter>(), nullptr);
  EXPECT_TRUE(handle.manage<Counter>(1));
  EXPECT_FALSE(handle.manage<Counter>(2));
  EXPECT_EQ(handle.state<Counter>().value.load(), 1);
  EXPECT_EQ(handle.try_state<Other>(), nullptr);

  // A copy of the handle sees the same state object.
  AppHandle copy = handle;
  copy.state<Counter>().value = 7;
  EXPECT_EQ(handle.try_state<Counter>()->value.load(), 7);
  EXPECT_EQ(&copy.state<Counter>(), handle.try_state<Counter>());
}

TEST_F(AppHandleTest, RequireStateNamesTheMissingType) {
  auto missing = handle.require_state<Other>();
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), ::testing::HasSubstr("state not managed"));
  EXPECT_THAT(missing.error(), ::testing::HasSubstr("Other"));
}

// state<T> on an unmanaged type must end the process with exit code 101 and print "state not
// managed". The threadsafe style runs the death test in a fresh execution of the binary.
TEST(AppHandleDeathTest, LookingUpStateThatIsNotManagedIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        boost::asio::thread_pool pool{1};
        AppHandle::create(pool.get_executor()).state<Other>();
      },
      ::testing::ExitedWithCode(101), "state not managed");
}

// A distinct type for each N that stores its own N, so a lookup returning another type's object
// would be noticed.
template <int N>
struct Tag {
  int n = N;
};

template <int... N>
void manage_all(const AppHandle& h, std::integer_sequence<int, N...>) {
  (h.manage<Tag<N>>(), ...);
}
template <int... N>
bool find_all(const AppHandle& h, std::integer_sequence<int, N...>) {
  // A racing thread may not have registered a type yet, so null passes; a found object must hold
  // its own N.
  return ((h.try_state<Tag<N>>() == nullptr || h.try_state<Tag<N>>()->n == N) && ...);
}

// Four threads each run 50 rounds that register the same 32 types and read them back, all at once.
TEST_F(AppHandleTest, StateMayBeRegisteredAndReadFromManyThreadsAtOnce) {
  std::atomic<bool> all_consistent{true};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        manage_all(handle, std::make_integer_sequence<int, 32>());
        if (!find_all(handle, std::make_integer_sequence<int, 32>())) all_consistent = false;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(all_consistent);
  EXPECT_EQ(handle.state<Tag<31>>().n, 31);
}

TEST_F(AppHandleTest, WindowsAreFoundByLabel) {
  EXPECT_FALSE(handle.get_window("other"));
  EXPECT_FALSE(handle.get_window("Main"));
  auto window = handle.get_window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->label(), "main");
}

// On the main thread each operation reaches the platform at once and reports failure directly; the
// failed Hide is still recorded.
TEST_F(AppHandleTest, WindowOperationsOnTheMainThreadRunAtOnceAndReportFailure) {
  auto window = *handle.get_window("main");
  EXPECT_TRUE(window.show());
  EXPECT_TRUE(window.set_focus());
  platform->fail = true;
  auto hidden = window.hide();
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "cannot");
  EXPECT_THAT(platform->ops,
              ::testing::ElementsAre(std::pair{std::string("main"), WindowOp::Show},
                                     std::pair{std::string("main"), WindowOp::Focus},
                                     std::pair{std::string("main"), WindowOp::Hide}));
}

TEST_F(AppHandleTest, CallsFromOtherThreadsRunOnTheMainThread) {
  // The worker holds its own copy of the handle, and its hide reports success even though it has
  // only been queued.
  std::thread worker([h = handle] {
    auto window = h.get_window("main");
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->hide());  // queued
    h.exit(3);
  });
  worker.join();
  // Nothing ran on the worker thread itself.
  EXPECT_EQ(platform->calls(), 0u);
  // Pumping delivers the two queued calls, the hide and the exit, on this thread.
  ASSERT_TRUE(pump_until([&] { return platform->calls() == 2; }));
  EXPECT_THAT(platform->threads, ::testing::Each(std::this_thread::get_id()));
  EXPECT_THAT(platform->exits, ::testing::ElementsAre(3));
  EXPECT_EQ(platform->ops.at(0).second, WindowOp::Hide);
}

TEST_F(AppHandleTest, ExitOnTheMainThreadIsRaisedAtOnce) {
  handle.exit(0);
  EXPECT_THAT(platform->exits, ::testing::ElementsAre(0));
}

// The coroutine runs on the pool rather than the main context, so the flag is polled with sleeps
// instead of pumping.
TEST_F(AppHandleTest, SpawnedTasksRunOnTheRuntime) {
  std::atomic<bool> ran{false};
  handle.spawn([](std::atomic<bool>& flag) -> boost::asio::awaitable<void> {
    flag = true;
    co_return;
  }(ran));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ran && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ran);
}

}  // namespace

namespace {

// The path is the base folder, then the identifier, then the relative part. The base is
// XDG_DATA_HOME when it is set, non-empty and absolute, otherwise HOME/.local/share. An unset HOME
// with no usable XDG_DATA_HOME is an error, and so is an absolute relative part. Before a context
// is attached there is no identifier, so the first call fails.
TEST(AppDataFolder, FollowsXdgDataHomeAndTheIdentifier) {
  boost::asio::thread_pool pool{1};
  auto handle = AppHandle::create(pool.get_executor());
  EXPECT_FALSE(handle.resolve_app_data("x"));  // no context, no identifier

  auto context = std::make_shared<shell::AppContext>();
  context->config.identifier = "org.example.app";
  handle.core()->context = context;

  struct Case {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    const char* relative;
    const char* expected;  // nullptr: an error
  };
  const Case cases[] = {
      {"/data", "/home/u", "models", "/data/org.example.app/models"},
      {nullptr, "/home/u", "models", "/home/u/.local/share/org.example.app/models"},
      {"", "/home/u", "", "/home/u/.local/share/org.example.app"},
      {"relative/dir", "/home/u", "m", "/home/u/.local/share/org.example.app/m"},
      {nullptr, nullptr, "m", nullptr},
      {"/data", "/home/u", "/etc", nullptr},
  };
  // Copies are taken because setenv may invalidate the pointers getenv returned, and both
  // variables are restored after the cases.
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  const char* saved_home = std::getenv("HOME");
  std::string xdg_copy = saved_xdg ? saved_xdg : "";
  std::string home_copy = saved_home ? saved_home : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    c.xdg ? ::setenv("XDG_DATA_HOME", c.xdg, 1) : ::unsetenv("XDG_DATA_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    auto got = handle.resolve_app_data(c.relative);
    if (c.expected) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->string(), c.expected);
    } else {
      EXPECT_FALSE(got);
    }
  }
  saved_xdg ? ::setenv("XDG_DATA_HOME", xdg_copy.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  saved_home ? ::setenv("HOME", home_copy.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
