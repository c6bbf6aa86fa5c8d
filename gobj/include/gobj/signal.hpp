#pragma once
// Signal connections whose handler is checked at compile time: it must take the instance that
// emits the signal first and the data it is connected with last, each with its own type, so
// neither needs a cast inside the handler and a handler cannot be connected to the wrong object.
//   gboolean on_delete(GtkWidget*, GdkEvent*, WindowEntry* entry);
//   gobj::connect(GTK_WIDGET(window), "delete-event", on_delete, entry);
// The arguments between those two still have to match what the signal passes.
#include <glib-object.h>

#include <tuple>
#include <type_traits>

namespace gobj {

namespace detail {

template <class Instance, class Data, class... Params>
constexpr bool takes_instance_and_data() {
  if constexpr (sizeof...(Params) < 2) {
    return false;
  } else {
    using params = std::tuple<Params...>;
    return std::is_same_v<std::tuple_element_t<0, params>, Instance*> &&
           std::is_same_v<std::tuple_element_t<sizeof...(Params) - 1, params>, Data*>;
  }
}

template <class F, class Instance, class Data>
struct is_handler : std::false_type {};
template <class R, class Instance, class Data, class... Params>
struct is_handler<R (*)(Params...), Instance, Data>
    : std::bool_constant<takes_instance_and_data<Instance, Data, Params...>()> {};
template <class R, class Instance, class Data, class... Params>
struct is_handler<R (*)(Params...) noexcept, Instance, Data>
    : is_handler<R (*)(Params...), Instance, Data> {};

}  // namespace detail

// A plain function R(Instance*, ..., Data*), as GLib keeps handlers as C function pointers: a
// lambda object is refused, and so is any other first or last parameter.
template <class F, class Instance, class Data>
concept handler_of = detail::is_handler<F, Instance, Data>::value;

// Connects `callback` to the signal (a detailed name such as "notify::title" too) and returns the
// handler's id.
template <class Instance, class Data, handler_of<Instance, Data> F>
gulong connect(Instance* instance, const char* signal, F callback, Data* data) {
  // GLib keeps every handler as a GCallback and calls it with the signal's own signature.
  return g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(callback), data,
                               nullptr, GConnectFlags{});
}

}  // namespace gobj
