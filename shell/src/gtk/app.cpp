/*
 * Collects options in a Builder, checks the configured windows, and moves everything into an
 * AppImpl that App and its handle share. AppImpl derives the URL scheme, the page-visible global
 * name and its own origin from the product name or the development server, and registers the
 * built-in commands on a Router. run() attaches AppImpl as the core's platform, brings up GTK, the
 * web context, the windows and the setup hook, then runs the GTK loop. An exit request can be
 * prevented by the run handler; once accepted, finish() emits Exit, flushes kept bus connections,
 * removes registered folders and ends the process through exit_process. Destroying the last live
 * window raises an exit with no code.
 */
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <set>

#include "gtk/app_impl.hpp"
#include "gtk/quirk_nvidia_dmabuf.hpp"
#include "shell/main_thread.hpp"

namespace shell {

Builder& Builder::plugin_process_launch() {
  process_launch_ = true;
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_handlers_.push_back(std::move(handler));
  return *this;
}
Builder& Builder::automation(bool enabled) {
  automation_ = enabled;
  return *this;
}
Builder& Builder::executor(boost::asio::any_io_executor executor) {
  executor_ = std::move(executor);
  return *this;
}

// Rejects an empty window list, an empty label or a repeated one, e.g. two windows labelled "main"
// give "window label main is used twice". The Builder is moved into the AppImpl, so it is spent
// afterwards.
std::expected<App, std::string> Builder::build(AppContext context) {
  if (context.config.windows.empty()) return std::unexpected(std::string("no window configured"));
  std::set<std::string> labels;
  for (const auto& window : context.config.windows) {
    if (window.label.empty()) return std::unexpected(std::string("a window has an empty label"));
    if (!labels.insert(window.label).second)
      return std::unexpected(fmt::format("window label {} is used twice", window.label));
  }
  // One const copy of the context, shared with the core's handle in the constructor.
  auto shared = std::make_shared<const AppContext>(std::move(context));
  return App(std::make_shared<detail::AppImpl>(std::move(*this), std::move(shared)));
}

AppHandle App::handle() const {
  return impl_->handle();
}

void App::run(RunEventHandler handler) {
  impl_->run(std::move(handler));
}

// argv[0] is skipped and only the exact argument counts: "--automation=1" does not.
bool automation_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::string_view(argv[i]) == "--automation") return true;
  return false;
}

namespace detail {

// Keeps only letters, digits, '+', '-' and '.', so "My App!" gives the candidate "MyApp" before
// the parser has its say.
std::string scheme_for(std::string_view product_name) {
  std::string scheme;
  for (char c : product_name) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')
      scheme.push_back(c);
  }
  // What the URL parser takes as a scheme, in its lower-case form; "app" when it takes none.
  auto url = parse_url(scheme + "://localhost/");
  return url ? url->scheme : "app";
}

// Letters, digits and '_' are kept and upper-cased: "my-app" gives "__MYAPP__".
std::string global_object_for(std::string_view product_name) {
  std::string name = "__";
  for (char c : product_name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '_') name.push_back(static_cast<char>(std::toupper(u)));
  }
  // Size 2 means nothing but the "__" prefix survived, so the name becomes "__APP__".
  if (name.size() == 2) name += "APP";
  return name + "__";
}

namespace {

std::string random_token() {
  std::string token;
  // Four 32-bit values as 8 hex digits each: a 32-character token.
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", g_random_int());
  return token;
}

// Without a caller's executor the app owns a Runtime and uses its executor. own_runtime_ is
// declared before handle_, so it already exists when handle_'s initializer assigns it here.
boost::asio::any_io_executor pick_executor(const std::optional<boost::asio::any_io_executor>& ex,
                                           std::unique_ptr<runtime::Runtime>& own) {
  if (ex) return *ex;
  own = std::make_unique<runtime::Runtime>();
  return own->executor();
}

}  // namespace

// Initializer order follows the declarations: context_ comes first because scheme_ and
// global_name_ read context_ after the parameter was moved from.
AppImpl::AppImpl(Builder builder, std::shared_ptr<const AppContext> context)
    : context_(std::move(context)),
      handle_(AppHandle::create(pick_executor(builder.executor_, own_runtime_))),
      invoke_handler_(std::move(builder.invoke_handler_)),
      setup_(std::move(builder.setup_)),
      window_handlers_(std::move(builder.window_handlers_)),
      automation_(builder.automation_),
      process_launch_(builder.process_launch_),
      scheme_(scheme_for(context_->config.product_name)),
      global_name_(global_object_for(context_->config.product_name)),
      token_(random_token()) {
  exit_process = [](int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Runtime threads may still be running: leave without static destructors.
    std::_Exit(code);
  };
  handle_.core()->context = context_;
  // When origin_of yields nothing, own_origin_ stays empty and is_own_origin is false for every
  // URI.
  if (context_->config.web.use_dev_server) {
    own_origin_ = origin_of(context_->config.web.dev_url.text());
  } else {
    own_origin_ = origin_of(scheme_ + "://localhost/");
  }
  // Built-in commands are registered on top of the access table and invoke handler; the
  // process-launch command only when the Builder asked for it.
  router_ = std::make_unique<Router>(context_->access, invoke_handler_);
  register_builtin_commands(*this, *router_, process_launch_);
}

// Each live window is marked destroyed and its handlers bound to the entry are disconnected first,
// so destroying the widget does not run back into window_destroyed during teardown.
AppImpl::~AppImpl() {
  for (auto& entry : windows_) {
    if (!entry->destroyed && entry->window) {
      entry->destroyed = true;
      g_signal_handlers_disconnect_by_data(entry->window, entry.get());
      gtk_widget_destroy(GTK_WIDGET(entry->window));
    }
  }
  kept_.clear();
  buses_.clear();
  web_context_.reset();
  // The core held a non-owning pointer to this object; detaching it keeps outliving handles from
  // reaching a destroyed platform.
  handle_.core()->attach(nullptr);
}

std::string AppImpl::start_url(const WindowConfig& window) const {
  std::string path = window.url;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  if (context_->config.web.use_dev_server) {
    std::string base = context_->config.web.dev_url.text();
    if (base.empty() || base.back() != '/') base.push_back('/');
    return base + path;
  }
  return scheme_ + "://localhost/" + path;
}

bool AppImpl::is_own_origin(std::string_view uri) const {
  auto origin = origin_of(uri);
  // Both origins must parse and be equal; an unparsable URI is never own.
  return origin && own_origin_ && *origin == *own_origin_;
}

bool AppImpl::may_navigate(std::string_view uri) const {
  // A new frame starts on about:blank (or about:srcdoc), which carries its creator's origin.
  return uri == "about:blank" || uri == "about:srcdoc" || is_own_origin(uri);
}

std::string AppImpl::own_origin_pattern() const {
  // Patterns carry no port: the port is checked on every message.
  return own_origin_ ? own_origin_->scheme + "://" + own_origin_->host + "/*" : std::string();
}

// Destroyed entries stay in windows_ but are skipped, so a destroyed window's label yields
// nullptr.
WindowEntry* AppImpl::window(std::string_view label) {
  for (auto& entry : windows_)
    if (entry->config.label == label && !entry->destroyed) return entry.get();
  return nullptr;
}

WindowEntry* AppImpl::main_window() {
  // The first live entry in creation order; once it is destroyed, the next one takes its place.
  for (auto& entry : windows_)
    if (!entry->destroyed) return entry.get();
  return nullptr;
}

std::expected<void, std::string> AppImpl::start(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  // Marks the calling thread as the main thread before GTK starts on it.
  main_thread::set_current();
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open display"));
  // The no-op deleter makes the pointer non-owning: the AppImpl is owned by the App, and the
  // destructor detaches it.
  handle_.core()->attach(std::shared_ptr<Platform>(this, [](Platform*) {}));
  // Must run before create_web_context and the windows: WebKit reads the variable when its
  // processes start.
  apply_nvidia_dmabuf_quirk();
  create_web_context();
  for (const auto& config : context_->config.windows) {
    // Any failing window aborts start; windows created before it stay in place.
    if (auto created = create_window(config); !created)
      return std::unexpected(fmt::format("create window {}: {}", config.label, created.error()));
  }
  if (setup_) {
    AppHandle handle = handle_;
    std::expected<void, std::string> done;
    fatal_on_exception([&] { done = setup_(handle); });
    if (!done) return std::unexpected(fmt::format("Failed to setup app: {}", done.error()));
  }
  // Ready goes out only after every window exists and the setup hook succeeded.
  emit_run_event(Ready{});
  return {};
}

void AppImpl::run(RunEventHandler handler) {
  // A failure nobody caught on the main thread (or any thread) is fatal: exit code 101.
  std::set_terminate([] {
    std::string what = "uncaught exception";
    if (auto error = std::current_exception()) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
    }
    fatal(fmt::format("fatal error: {}", what));
  });
  if (auto started = start(std::move(handler)); !started) fatal(started.error());
  // exiting_ can already be set here only if an exit during start ran finish and exit_process
  // returned, as with a replaced exit_process; the loop is then skipped.
  if (!exiting_) {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  // An exit without a code, as from closing the last window, ends with 0.
  finish(exit_code_.value_or(0));
  fatal("the event loop ended without an exit");  // exit_process returned
}

void AppImpl::raise_exit(std::optional<int> code) {
  // After one request went through, later ones are ignored; a prevented request leaves the state
  // unchanged, so the next request is asked again.
  if (exiting_) return;
  ExitRequested request{code, {}};
  emit_run_event(request);
  if (request.api.prevented()) return;
  exiting_ = true;
  // Kept for run(), which calls finish once gtk_main returns.
  exit_code_ = code;
  if (loop_running_) {
    gtk_main_quit();
  } else {
    // Driven without the loop (tests): end right here.
    finish(code.value_or(0));
  }
}

void AppImpl::finish(int code) {
  emit_run_event(Exit{});
  // The process ends without waiting for GDBus's writer thread: a tray click that asked to quit
  // would otherwise leave its caller without a reply.
  for (const auto& bus : buses_) g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
  // The process ends without destructors: what it keeps in the user's folders goes now.
  std::error_code ignored;
  // Errors are ignored so one undeletable folder does not stop the others or the exit.
  for (const auto& folder : exit_folders_) std::filesystem::remove_all(folder, ignored);
  exit_process(code);
}

void AppImpl::remove_at_exit(std::filesystem::path folder) {
  // Each tray icon registers the same per-process folder; duplicates are kept once.
  if (std::find(exit_folders_.begin(), exit_folders_.end(), folder) == exit_folders_.end())
    exit_folders_.push_back(std::move(folder));
}

void AppImpl::emit_run_event(RunEvent event) {
  // Without a run handler, every run event is dropped.
  if (!run_handler_) return;
  fatal_on_exception([&] { run_handler_(handle_, event); });
}

std::expected<void, std::string> AppImpl::window_op(const std::string& label, WindowOp op) {
  // An unknown or destroyed label is an error before the widget is touched.
  WindowEntry* entry = window(label);
  if (!entry) return std::unexpected(fmt::format("no window {}", label));
  GtkWidget* widget = GTK_WIDGET(entry->window);
  switch (op) {
    case WindowOp::Show:
      gtk_widget_show(widget);
      break;
    case WindowOp::Hide:
      gtk_widget_hide(widget);
      break;
    case WindowOp::Focus:
      gtk_window_present(entry->window);
      break;
  }
  return {};
}

void AppImpl::emit_window_event(WindowEntry& entry, WindowEvent& event) {
  Window window(handle_.core(), entry.config.label);
  // Copy: a handler may add nothing, but keep the loop safe against re-entry.
  auto handlers = window_handlers_;
  for (auto& handler : handlers)
    if (handler) fatal_on_exception([&] { handler(window, event); });
}

void AppImpl::window_destroyed(WindowEntry& entry) {
  // Runs once per entry: the flag stops a second signal or the destructor's own marking from
  // repeating the work.
  if (entry.destroyed) return;
  entry.destroyed = true;
  handle_.core()->remove_window(entry.config.label);
  WindowEvent event = Destroyed{};
  emit_window_event(entry, event);
  // With no live window left, an exit without a code is raised, which the run handler may still
  // prevent.
  if (!main_window()) raise_exit(std::nullopt);
}

AppImpl* app_of(const AppHandle& handle) {
  // nullptr when no platform is attached or it is not an AppImpl: dynamic_cast of a null pointer
  // yields null.
  return dynamic_cast<AppImpl*>(handle.core()->current_platform().get());
}

}  // namespace detail
}  // namespace shell
