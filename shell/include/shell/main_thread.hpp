#pragma once
// The GUI thread. GTK and WebKit may only be touched from the thread that runs the main loop
// (the default GLib main context); everything else hands its work over with these calls.
#include <functional>
#include <string>

namespace shell::main_thread {

// Declares the calling thread to be the GUI thread. App::run does this; tests that drive the
// default main context themselves call it too.
void set_current();

// True on the GUI thread.
bool is_current();

// Queues `fn` on the default main context; it runs on the next iteration of the main loop.
void post(std::function<void()> fn);

// Runs `fn` at once when called on the GUI thread, otherwise queues it like post().
void run(std::function<void()> fn);

}  // namespace shell::main_thread

namespace shell {

// Ends the process after a fatal error: writes `message` and a line feed to the standard error
// stream and exits with code 101.
[[noreturn]] void fatal(const std::string& message);

// Runs `fn`; an exception escaping it is fatal (exit code 101) instead of unwinding through the
// GUI toolkit's C code. Every handler of the program that the main loop calls goes through here.
void fatal_on_exception(const std::function<void()>& fn);

}  // namespace shell
