// The windows, their web views, the application's own URI scheme and the invoke bridge's
// message handler.
#include <fmt/core.h>

#include <cstring>

#include "gobj/handle.hpp"
#include "gobj/signal.hpp"
#include "gtk/app_impl.hpp"
#include "shell/assets.hpp"
#include "shell/main_thread.hpp"

namespace shell::detail {

namespace {

// The single script message handler name, used in three places that must agree: create_window
// registers it, create_window connects to the signal detail of the same name, and bridge_script
// reads window.webkit.messageHandlers under it.
constexpr const char* kHandlerName = "__shell_invoke";

// Defines window.<global>.invoke(cmd, args, options) over the one message handler. It is injected
// only into the top frame of the own origin. The token never sits in an object that page code
// could see: the message text is put together from JSON.stringify and JSON.parse as they were
// before any page script ran, and the token part is written here once.
std::string bridge_script(const std::string& global_name, const std::string& token) {
  // The doubled braces are literal JavaScript braces, and each named argument goes through
  // to_compact_json so it lands as a JavaScript literal. head is the JSON text of the message's
  // opening up to the "cmd" value, so the script only appends the stringified command, args and
  // options to build one object. Messages longer than kMaxBridgeMessageBytes are rejected in the
  // page and never posted. The reply string is parsed as the envelope that answer builds.
  return fmt::format(
      R"JS((function () {{
  'use strict';
  if (window.top !== window) return;
  var handler = window.webkit.messageHandlers[{handler}];
  var post = handler.postMessage.bind(handler);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var head = {head};
  var limit = {limit};
  function invoke(cmd, args, options) {{
    if (typeof cmd !== 'string' || cmd === '')
      return Promise.reject('invoke: the command name must be a non-empty string');
    var message;
    try {{
      var a = stringify(args === undefined ? {{}} : args);
      var o = stringify(options === undefined ? null : options);
      message = head + stringify(cmd) + ',"args":' + (a === undefined ? '{{}}' : a) +
                ',"options":' + (o === undefined ? 'null' : o) + '}}';
    }} catch (e) {{
      return Promise.reject(String(e));
    }}
    if (message.length > limit) return Promise.reject({too_large});
    return post(message).then(function (raw) {{
      var answer = parse(raw);
      if (answer.ok) return answer.value;
      throw answer.error;
    }});
  }}
  Object.defineProperty(window, {global}, {{
    value: Object.freeze({{ invoke: invoke }}),
    writable: false,
    configurable: false,
    enumerable: false
  }});
}})();
)JS",
      fmt::arg("handler", to_compact_json(kHandlerName)),
      fmt::arg("head", to_compact_json("{\"token\":" + to_compact_json(token) + ",\"cmd\":")),
      fmt::arg("limit", kMaxBridgeMessageBytes),
      fmt::arg("too_large", to_compact_json(bridge_message_too_large())),
      fmt::arg("global", to_compact_json(global_name)));
}

// Handler for the application's own URI scheme, registered in create_web_context with the AppImpl
// as data. A null path is treated as empty, and when serve_asset yields nothing the request
// finishes with a GIO not-found error instead of a response.
void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(app->context().assets, path ? path : "");
  if (!served) {
    gobj::error_ptr error(
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset for %s", path ? path : ""));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The body is copied into a GBytes, and g_memory_input_stream_new_from_bytes takes its own
  // reference to it, so the local handle may release the bytes when the function ends; the
  // response is told the exact length.
  gobj::bytes_ptr bytes(g_bytes_new(served->body.data(), served->body.size()));
  gobj::object_ptr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  gobj::object_ptr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(served->body.size())));
  webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
  // Status 200 with a null reason phrase; the type is set both here and in the explicit headers
  // below.
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  // Without explicit headers the page's fetch() sees no Content-Type at all.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", served->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Returning TRUE tells WebKit the reply is being handled. on_script_message keeps its own
// reference to it and may answer after this signal has returned.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    WindowEntry* entry) {
  entry->app->on_script_message(*entry, value, reply);
  return TRUE;
}

// A window-manager close becomes a CloseRequested window event, and the handlers' decision is read
// back from request.api.prevented(). TRUE stops GTK's default handling so the window stays; FALSE
// lets GTK destroy it, which then reaches on_destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, WindowEntry* entry) {
  CloseRequested request;
  WindowEvent event = request;
  entry->app->emit_window_event(*entry, event);
  return request.api.prevented() ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, WindowEntry* entry) {
  entry->app->window_destroyed(*entry);
}

// The page (window.close()) or an automation session asked to close the browsing context. That
// is a close request like the user's: the window-event handlers decide, and the window goes only
// when none of them prevents it. Otherwise a page could take the application's only window away.
void on_view_close(WebKitWebView*, WindowEntry* entry) {
  // destroyed is checked before the event and again after it, because a handler may destroy the
  // window while the event runs, and gtk_widget_destroy must not be called on a window that is
  // already gone.
  if (entry->destroyed) return;
  CloseRequested request;
  WindowEvent event = request;
  entry->app->emit_window_event(*entry, event);
  if (!request.api.prevented() && !entry->destroyed) gtk_widget_destroy(GTK_WIDGET(entry->window));
}

// The view stays on the application's own origin: every navigation elsewhere, of the page or of
// a frame in it, is refused, and no new window is opened. The page itself links nowhere else.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, WindowEntry* entry) {
  // Response decisions are left to WebKit by returning FALSE. Only navigation actions that
  // may_navigate accepts go through. A new-window action is ignored even for an own-origin URI,
  // because the type test fails first. Returning TRUE marks the decision as taken.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      entry->app->may_navigate(uri ? uri : ""))
    return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* focus, WindowEntry* entry) {
  // Both focus signals share this handler, and focus->in tells them apart. FALSE lets GTK continue
  // its own focus handling.
  WindowEvent event = Focused{focus->in != 0};
  entry->app->emit_window_event(*entry, event);
  return FALSE;
}

// The automation session is handed the main window's existing view instead of a new one, or null
// when there is no main window.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, AppImpl* app) {
  WindowEntry* main = app->main_window();
  return main ? main->view : nullptr;
}

// Gives the session the package name and its major, minor and patch version numbers, then connects
// the create-web-view handler. The info handle drops its reference at the end of the function.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, AppImpl* app) {
  gobj::handle<WebKitApplicationInfo, webkit_application_info_unref> info(
      webkit_application_info_new());
  webkit_application_info_set_name(info.get(), app->context().package_info.name.c_str());
  const auto& v = app->context().package_info.version;
  webkit_application_info_set_version(info.get(), static_cast<guint64>(v.major),
                                      static_cast<guint64>(v.minor), static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info.get());
  gobj::connect(session, "create-web-view", on_automation_create_web_view, app);
}

// Returns null unless is_rgba_image accepts the buffer size for the given dimensions. Otherwise it
// builds an 8-bit RGB pixbuf with alpha and a row stride of width*4 bytes; for example, a 16x16
// icon has 64-byte rows and 1024 bytes in all.
gobj::object_ptr<GdkPixbuf> pixbuf_of(const Icon& icon) {
  if (!is_rgba_image(icon.rgba.size(), icon.width, icon.height)) return nullptr;
  gobj::bytes_ptr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  return gobj::object_ptr<GdkPixbuf>(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
}

// A JSC value's context and the reply it came with; released on the main thread whoever drops
// it last (the reply after the context's reference, as they were taken the other way round).
struct PendingReply {
  // The context of the message's value, kept so answer can create the reply string in it after the
  // signal has returned.
  gobj::object_ptr<JSCContext> js;
  gobj::handle<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
};

// Takes a new reference on both objects. The shared_ptr deleter posts the delete through
// main_thread::run, so the last copy may be dropped on any thread while the GObject releases still
// happen on the main thread.
std::shared_ptr<PendingReply> hold_reply(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto* pending = new PendingReply{
      gobj::object_ptr<JSCContext>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))),
      decltype(PendingReply::reply)(webkit_script_message_reply_ref(reply))};
  return std::shared_ptr<PendingReply>(
      pending, [](PendingReply* p) { main_thread::run([p] { delete p; }); });
}

// json must already be JSON text. For example, ok with "42" gives {"ok":true,"value":42}, which
// resolves the page's promise with 42, while an error envelope makes the bridge script throw its
// error value. The envelope becomes a string in the held context and is passed to the reply.
void answer(PendingReply& pending, bool ok, const std::string& json) {
  std::string envelope = ok ? fmt::format(R"({{"ok":true,"value":{}}})", json)
                            : fmt::format(R"({{"ok":false,"error":{}}})", json);
  gobj::object_ptr<JSCValue> text(jsc_value_new_string(pending.js.get(), envelope.c_str()));
  webkit_script_message_reply_return_value(pending.reply.get(), text.get());
}

}  // namespace

// The own scheme is registered only when no dev server is used, with this AppImpl as the callback
// data. Automation is allowed only when automation_ is set, and the start handler is connected in
// the same case.
void AppImpl::create_web_context() {
  web_context_.reset(webkit_web_context_new());
  if (!context_->config.web.use_dev_server) {
    webkit_web_context_register_uri_scheme(web_context_.get(), scheme_.c_str(), serve_request, this,
                                           nullptr);
    // Secure and CORS-enabled, or module scripts and fetches of the own origin fail.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme_.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme_.c_str());
  }
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
    gobj::connect(web_context_.get(), "automation-started", on_automation_started, this);
  }
}

// Each window gets its own content manager, carrying the invoke handler and the bridge script,
// while all windows share the one web context. entry.get() is given to every signal as data. It
// stays valid after the unique_ptr moves into windows_, because moving the pointer does not move
// the WindowEntry.
std::expected<void, std::string> AppImpl::create_window(const WindowConfig& config) {
  auto entry = std::make_unique<WindowEntry>();
  entry->app = this;
  entry->config = config;

  gobj::object_ptr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  // If registration fails, the function returns an error before the view or the window is created.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content.get(), kHandlerName, nullptr))
    return std::unexpected(std::string("cannot register the invoke handler"));
  gobj::connect(content.get(),
                (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                on_message, entry.get());
  std::string script = bridge_script(global_name_, token_);
  const std::string own_pages = own_origin_pattern();
  // webkit_user_script_new takes a null-terminated list, so the bridge is injected only into pages
  // matching own_origin_pattern.
  const char* allow[] = {own_pages.c_str(), nullptr};
  gobj::handle<WebKitUserScript, webkit_user_script_unref> user_script(
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  webkit_user_content_manager_add_script(content.get(), user_script.get());

  // The automation flag is fixed at construction; only a test run sets it.
  entry->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "user-content-manager",
      content.get(), "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));

  entry->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* w = entry->window;
  gtk_window_set_title(w, config.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_resizable(w, config.resizable);
  gtk_window_set_decorated(w, config.decorations);
  gtk_window_set_deletable(w, config.closable);
  gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
  gtk_window_set_keep_above(w, config.always_on_top);
  gtk_window_set_accept_focus(w, TRUE);
  gtk_window_set_focus_on_map(w, config.focus);
  if (config.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  // A position is applied only when both x and y are set; a single coordinate is ignored.
  if (config.x && config.y)
    gtk_window_move(w, static_cast<int>(*config.x), static_cast<int>(*config.y));
  // A missing minimum becomes 0 and a missing maximum becomes G_MAXSHORT. For example, only
  // max_width 800 gives a maximum of 800 by G_MAXSHORT.
  if (config.min_width || config.min_height || config.max_width || config.max_height) {
    GdkGeometry geometry{};
    int hints = 0;
    if (config.min_width || config.min_height) {
      geometry.min_width = static_cast<int>(config.min_width.value_or(0));
      geometry.min_height = static_cast<int>(config.min_height.value_or(0));
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
      geometry.max_width = static_cast<int>(config.max_width.value_or(G_MAXSHORT));
      geometry.max_height = static_cast<int>(config.max_height.value_or(G_MAXSHORT));
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(w, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  // The icon is set only when pixbuf_of accepts the default icon's buffer.
  if (auto icon = pixbuf_of(context_->default_window_icon)) gtk_window_set_icon(w, icon.get());
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(entry->view));

  GtkWidget* widget = GTK_WIDGET(w);
  gobj::connect(widget, "delete-event", on_delete, entry.get());
  gobj::connect(widget, "destroy", on_destroy, entry.get());
  gobj::connect(widget, "focus-in-event", on_focus, entry.get());
  gobj::connect(widget, "focus-out-event", on_focus, entry.get());
  gobj::connect(entry->view, "close", on_view_close, entry.get());
  gobj::connect(entry->view, "decide-policy", on_decide_policy, entry.get());

  // The view is shown on its own, and the window is shown only when config.visible is set, after
  // the maximize and fullscreen requests.
  webkit_web_view_load_uri(entry->view, start_url(config).c_str());
  gtk_widget_show(GTK_WIDGET(entry->view));
  if (config.maximized) gtk_window_maximize(w);
  if (config.fullscreen) gtk_window_fullscreen(w);
  if (config.visible) gtk_widget_show(GTK_WIDGET(w));

  // Registering the label lets the core find the window by label, as AppHandle::get_window does.
  handle_.core()->add_window(config.label);
  windows_.push_back(std::move(entry));
  return {};
}

void AppImpl::on_script_message(WindowEntry& entry, JSCValue* value,
                                WebKitScriptMessageReply* reply) {
  // pending is created first, so every refusal below can answer the page. refuse encodes its text
  // as a JSON string for the error envelope.
  auto pending = hold_reply(value, reply);
  auto refuse = [&](const std::string& text) { answer(*pending, false, to_compact_json(text)); };

  // The origin check uses the view's current URI, not anything the message claims.
  const char* uri = webkit_web_view_get_uri(entry.view);
  if (!uri || !is_own_origin(uri))
    return refuse("invoke refused: the page is not the application's own");
  if (!jsc_value_is_string(value)) return refuse("invalid invoke message");
  // The size is known before anything is parsed: an oversized message costs a copy, no more.
  gobj::bytes_ptr raw(jsc_value_to_string_as_bytes(value));
  gsize size = 0;
  const auto* data = raw ? static_cast<const char*>(g_bytes_get_data(raw.get(), &size)) : nullptr;
  auto message = parse_bridge_message(std::string_view(data ? data : "", data ? size : 0));
  if (!message) return refuse(message.error());
  // The token exists only in the injected script's closure, so a message without it did not come
  // through invoke.
  if (message->token != token_)
    return refuse("invoke refused: the call did not come from the application's page");

  // The channel captures pending by value, so the reply stays held while the router works, even
  // after this function returns. Dropping the last copy triggers the release on the main thread.
  Reply channel([pending](bool ok, const std::string& json) { answer(*pending, ok, json); });
  Invocation invocation{std::move(message->cmd), std::move(message->args), std::move(channel),
                        handle_, entry.config.label};
  fatal_on_exception([&] { router_->route(std::move(invocation)); });
}

}  // namespace shell::detail
