// When the shell switches WebKitGTK's DMA-BUF renderer off.
#include "gtk/quirk_nvidia_dmabuf.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

TEST(NvidiaDmabufQuirk, OnlyForNvidiaOnX11WhenTheUserHasNotChosen) {
  // Either the proc file or the sys module marks an NVIDIA driver; an amdgpu module alone does
  // not.
  const std::set<std::string> proc = {"/proc/driver/nvidia/version"};
  const std::set<std::string> sys = {"/sys/module/nvidia"};
  const std::set<std::string> none = {"/sys/module/amdgpu"};
  using Env = std::map<std::string, std::string>;
  const Env x11 = {{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}};
  struct Case {
    const char* what;
    std::set<std::string> paths;
    Env env;
    bool off;
  };
  // Any value of WEBKIT_DISABLE_DMABUF_RENDERER, even "0" or empty, counts as the user's choice. A
  // non-empty WAYLAND_DISPLAY means Wayland unless GDK_BACKEND puts x11 first, and an empty one
  // counts as unset.
  const Case cases[] = {
      {"nvidia (proc) on X11", proc, x11, true},
      {"nvidia (module) on X11", sys, x11, true},
      {"other driver", none, x11, false},
      {"no display", proc, {}, false},
      {"user chose 0", proc, {{"DISPLAY", ":0"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}, false},
      {"user set it empty",
       proc,
       {{"DISPLAY", ":0"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", ""}},
       false},
      {"Wayland with XWayland", proc, {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, false},
      {"Wayland, X11 forced",
       proc,
       {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"GDK_BACKEND", "x11"}},
       true},
      {"Wayland first in the backend list",
       proc,
       {{"DISPLAY", ":0"}, {"GDK_BACKEND", "wayland,x11"}},
       false},
      {"empty Wayland display", proc, {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", ""}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The facts are two callbacks, a file-existence test and a getenv-like lookup. The lookup
    // returns nullptr for an unset name, so unset and empty stay distinct.
    shell::detail::DmabufFacts facts{[&](const char* path) { return c.paths.contains(path); },
                                     [&](const char* name) -> const char* {
                                       auto it = c.env.find(name);
                                       return it == c.env.end() ? nullptr : it->second.c_str();
                                     }};
    EXPECT_EQ(shell::detail::needs_dmabuf_renderer_off(facts), c.off);
  }
}

}  // namespace
