#pragma once
// Owning handles for the GLib and libsecret objects that the credential store and its tests make,
// so that every way out of a function releases each of them exactly once.
#include <libsecret/secret.h>

#include <memory>

namespace core::auth::glib {

template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* p) const {
    Release(p);
  }
};

using Error = std::unique_ptr<GError, Releaser<g_error_free>>;
template <class T>
using Object = std::unique_ptr<T, Releaser<g_object_unref>>;
using HashTable = std::unique_ptr<GHashTable, Releaser<g_hash_table_unref>>;
using Value = std::unique_ptr<SecretValue, Releaser<secret_value_unref>>;
using Variant = std::unique_ptr<GVariant, Releaser<g_variant_unref>>;
using Password = std::unique_ptr<gchar, Releaser<secret_password_free>>;

// Hands a GError** to a call and takes ownership of what it sets once the call returns:
// `glib::Error error; f(..., glib::into(error));`
class ErrorSlot {
 public:
  explicit ErrorSlot(Error& owner) : owner_(owner) {}
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (raw_ != nullptr) owner_.reset(raw_);
  }
  operator GError**() { return &raw_; }

 private:
  Error& owner_;
  GError* raw_ = nullptr;
};
inline ErrorSlot into(Error& owner) {
  return ErrorSlot(owner);
}

}  // namespace core::auth::glib
