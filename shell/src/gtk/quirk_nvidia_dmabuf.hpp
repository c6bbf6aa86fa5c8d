#pragma once
// WebKitGTK's DMA-BUF renderer under NVIDIA's proprietary driver on X11: see the .cpp file.
#include <functional>

namespace shell::detail {

// What the decision looks at, injectable so that it can be tested without such a machine.
struct DmabufFacts {
  std::function<bool(const char* path)> exists;
  std::function<const char*(const char* name)> getenv;  // nullptr when unset
};

// True when the renderer must be switched off: NVIDIA's driver is loaded, the display is X11,
// and the user has not set WEBKIT_DISABLE_DMABUF_RENDERER (to any value) already.
bool needs_dmabuf_renderer_off(const DmabufFacts& facts);

// Sets WEBKIT_DISABLE_DMABUF_RENDERER=1 when needed; call before the first web view exists.
void apply_nvidia_dmabuf_quirk();

}  // namespace shell::detail
