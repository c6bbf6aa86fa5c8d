#include "shell/main_thread.hpp"

#include <glib.h>

#include "gobj/handle.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

namespace shell::main_thread {

namespace {
std::atomic<std::thread::id> gui_thread{};

gboolean run_once(gpointer data) {
  shell::fatal_on_exception(*static_cast<std::function<void()>*>(data));
  return G_SOURCE_REMOVE;
}

void destroy_fn(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}
}  // namespace

void set_current() {
  gui_thread.store(std::this_thread::get_id());
}

bool is_current() {
  return gui_thread.load() == std::this_thread::get_id();
}

void post(std::function<void()> fn) {
  // Always an idle source on the default context, never g_main_context_invoke's direct path:
  // that one would run the call on a foreign thread whenever the loop is not iterating (before
  // run, for example), which is exactly what must not happen to GTK calls.
  gobj::source_ptr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), run_once, new std::function<void()>(std::move(fn)),
                        destroy_fn);
  g_source_attach(source.get(), g_main_context_default());
}

void run(std::function<void()> fn) {
  if (is_current()) {
    fn();
  } else {
    post(std::move(fn));
  }
}

}  // namespace shell::main_thread

namespace shell {

void fatal(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  // No static destructors: runtime threads may still be running.
  std::_Exit(101);
}

void fatal_on_exception(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    fatal(std::string("fatal error: ") + e.what());
  } catch (...) {
    fatal("fatal error: unknown exception");
  }
}

}  // namespace shell
