#pragma once
// Owning handles for GLib and GObject values, so that every path out of a function releases what
// it holds exactly once. A handle of another library's type is declared where it is used, e.g.
//   using user_script_ptr = gobj::handle<WebKitUserScript, webkit_user_script_unref>;
// which keeps this header free of anything but GObject.
#include <glib-object.h>

#include <memory>

namespace gobj {

// The release function is part of the type, not a pointer stored beside the value: a handle is
// as small as the pointer it holds.
template <auto Release>
struct releaser {
  template <class T>
  void operator()(T* p) const noexcept {
    Release(p);
  }
};

template <class T, auto Release>
using handle = std::unique_ptr<T, releaser<Release>>;

template <class T>
using object_ptr = handle<T, g_object_unref>;
using bytes_ptr = handle<GBytes, g_bytes_unref>;
using error_ptr = handle<GError, g_error_free>;
using variant_ptr = handle<GVariant, g_variant_unref>;
using source_ptr = handle<GSource, g_source_unref>;
using hash_table_ptr = handle<GHashTable, g_hash_table_unref>;
using string_ptr = handle<char, g_free>;  // a string that g_free releases

// Collects the GError of a call that reports one through GError**:
//   gobj::error_out error; if (!f(..., error.out())) use(error.message());
// Each out() frees what an earlier call left, so the collector only ever speaks of the last call.
class error_out {
 public:
  error_out() = default;
  error_out(const error_out&) = delete;
  error_out& operator=(const error_out&) = delete;
  ~error_out() { error_ptr release(raw_); }

  GError** out() {
    error_ptr release(raw_);
    raw_ = nullptr;
    return &raw_;
  }
  explicit operator bool() const { return raw_ != nullptr; }
  const char* message(const char* fallback = "unknown error") const {
    return raw_ ? raw_->message : fallback;
  }

 private:
  GError* raw_ = nullptr;
};

}  // namespace gobj
