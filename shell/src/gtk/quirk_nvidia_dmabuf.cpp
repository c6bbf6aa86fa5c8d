// WebKitGTK 2.42 and later draws through a DMA-BUF renderer, which shows a blank or black window
// under NVIDIA's proprietary driver on X11; machines with NVIDIA GPUs are the ones this program
// is for. There the renderer is switched off, unless the user has set the variable already.
// Remove when WebKitGTK fixes it.
#include "gtk/quirk_nvidia_dmabuf.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

namespace shell::detail {

namespace {

bool set(const char* value) {
  return value && *value;
}

// GTK picks Wayland when a Wayland display is there, unless GDK_BACKEND names X11 first.
bool on_x11(const DmabufFacts& facts) {
  if (!set(facts.getenv("DISPLAY"))) return false;
  if (const char* backend = facts.getenv("GDK_BACKEND"); set(backend)) {
    std::string_view first(backend);
    first = first.substr(0, first.find(','));
    if (first == "x11") return true;
    if (first == "wayland") return false;
  }
  return !set(facts.getenv("WAYLAND_DISPLAY"));
}

}  // namespace

bool needs_dmabuf_renderer_off(const DmabufFacts& facts) {
  if (facts.getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr) return false;
  const bool nvidia =
      facts.exists("/proc/driver/nvidia/version") || facts.exists("/sys/module/nvidia");
  return nvidia && on_x11(facts);
}

void apply_nvidia_dmabuf_quirk() {
  const DmabufFacts real{[](const char* path) {
                           struct stat info {};
                           return ::stat(path, &info) == 0;
                         },
                         [](const char* name) -> const char* { return std::getenv(name); }};
  // WebKit reads the switch only from the environment, so it is set there once, on the main
  // thread, before the first web view starts WebKit's own processes.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  if (needs_dmabuf_renderer_off(real)) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace shell::detail
