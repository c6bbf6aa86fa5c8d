#pragma once
// What an AppHandle points at. Shared by the handle (shell_base) and the GUI layer (shell).
#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "shell/context.hpp"

namespace shell::detail {

enum class WindowOp { Show, Hide, Focus };

// The GUI layer behind the handle. Every call arrives on the main thread.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::expected<void, std::string> window_op(const std::string& label, WindowOp op) = 0;
  virtual void request_exit(int code) = 0;
};

struct AppCore {
  explicit AppCore(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}

  const boost::asio::any_io_executor executor;

  mutable std::shared_mutex mutex;
  // Entries are never removed, so references handed out stay valid while the core lives.
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::set<std::string, std::less<>> windows;
  std::shared_ptr<Platform> platform;
  // Set once by the app builder, before the handle is handed out.
  std::shared_ptr<const AppContext> context;

  void attach(std::shared_ptr<Platform> p) {
    std::unique_lock lock(mutex);
    platform = std::move(p);
  }
  void add_window(std::string label) {
    std::unique_lock lock(mutex);
    windows.insert(std::move(label));
  }
  void remove_window(const std::string& label) {
    std::unique_lock lock(mutex);
    windows.erase(label);
  }
  std::shared_ptr<Platform> current_platform() const {
    std::shared_lock lock(mutex);
    return platform;
  }
};

}  // namespace shell::detail
