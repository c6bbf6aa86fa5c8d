#include "shell/app_handle.hpp"

#include <cxxabi.h>
#include <boost/asio/co_spawn.hpp>
#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/app_core.hpp"
#include "shell/main_thread.hpp"

namespace shell {

namespace {

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

std::expected<void, std::string> window_op(const std::shared_ptr<detail::AppCore>& core,
                                           const std::string& label, detail::WindowOp op) {
  if (main_thread::is_current()) {
    auto platform = core->current_platform();
    if (!platform) return std::unexpected(std::string("the application has no windows"));
    return platform->window_op(label, op);
  }
  main_thread::post([core, label, op] {
    if (auto platform = core->current_platform()) (void)platform->window_op(label, op);
  });
  return {};
}

}  // namespace

AppHandle AppHandle::create(boost::asio::any_io_executor executor) {
  return AppHandle(std::make_shared<detail::AppCore>(std::move(executor)));
}

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::unique_lock lock(core_->mutex);
  return core_->states.emplace(type, std::move(value)).second;
}

void* AppHandle::find_erased(std::type_index type) const {
  std::shared_lock lock(core_->mutex);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second.get();
}

std::string AppHandle::state_missing_text(const std::type_info& type) {
  return fmt::format("state not managed: {}", type_name(type));
}

void AppHandle::state_missing(const std::type_info& type) {
  fatal(fmt::format("{} (call manage() before looking it up)", state_missing_text(type)));
}

const AppContext* AppHandle::context() const { return core_->context.get(); }

boost::asio::any_io_executor AppHandle::executor() const { return core_->executor; }

void AppHandle::spawn(boost::asio::awaitable<void> task) const {
  // Same rule as the runtime's own spawn: an escaping exception is logged and swallowed.
  boost::asio::co_spawn(core_->executor, std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      fmt::print(stderr, "task failed: {}\n", e.what());
    } catch (...) {
      fmt::print(stderr, "task failed\n");
    }
  });
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  std::shared_lock lock(core_->mutex);
  auto it = core_->windows.find(label);
  if (it == core_->windows.end()) return std::nullopt;
  return Window(core_, *it);
}

void AppHandle::exit(int code) const {
  main_thread::run([core = core_, code] {
    if (auto platform = core->current_platform()) platform->request_exit(code);
  });
}

std::expected<void, std::string> Window::show() const {
  return window_op(core_, label_, detail::WindowOp::Show);
}
std::expected<void, std::string> Window::hide() const {
  return window_op(core_, label_, detail::WindowOp::Hide);
}
std::expected<void, std::string> Window::set_focus() const {
  return window_op(core_, label_, detail::WindowOp::Focus);
}

}  // namespace shell
