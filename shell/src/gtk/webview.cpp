// The windows, their web views, the application's own URI scheme and the invoke bridge's
// message handler.
#include <fmt/core.h>

#include <cstring>

#include "gtk/app_impl.hpp"
#include "shell/assets.hpp"
#include "shell/main_thread.hpp"

namespace shell::detail {

namespace {

constexpr const char* kHandlerName = "__shell_invoke";

// Defines window.<global>.invoke(cmd, args, options) over the one message handler. The token
// stays in this closure: frames of other origins cannot read it, so their messages are refused.
std::string bridge_script(const std::string& global_name, const std::string& token) {
  return fmt::format(R"JS((function () {{
  'use strict';
  if (window.top !== window) return;
  var handler = window.webkit.messageHandlers[{handler}];
  var token = {token};
  function invoke(cmd, args, options) {{
    if (typeof cmd !== 'string' || cmd === '')
      return Promise.reject('invoke: the command name must be a non-empty string');
    var message;
    try {{
      message = JSON.stringify({{
        cmd: cmd,
        args: args === undefined ? {{}} : args,
        options: options === undefined ? null : options,
        token: token
      }});
    }} catch (e) {{
      return Promise.reject(String(e));
    }}
    return handler.postMessage(message).then(function (raw) {{
      var answer = JSON.parse(raw);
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
                     fmt::arg("token", to_compact_json(token)),
                     fmt::arg("global", to_compact_json(global_name)));
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(app->context().assets, path ? path : "");
  if (!served) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset for %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->body.size()));
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // Without explicit headers the page's fetch() sees no Content-Type at all.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", served->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->app->on_script_message(*entry, value, reply);
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  CloseRequested request;
  WindowEvent event = request;
  entry->app->emit_window_event(*entry, event);
  return request.api.prevented() ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->app->window_destroyed(*entry);
}

// The page (window.close()) or an automation session closed the browsing context: the window
// goes with it, as a close that was let through.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (!entry->destroyed) gtk_widget_destroy(GTK_WIDGET(entry->window));
}

gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  WindowEvent event = Focused{focus->in != 0};
  entry->app->emit_window_event(*entry, event);
  return FALSE;
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  WindowEntry* main = app->main_window();
  return main ? main->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context().package_info.name.c_str());
  const auto& v = app->context().package_info.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major),
                                      static_cast<guint64>(v.minor), static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), app);
}

GdkPixbuf* pixbuf_of(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

// A JSC value and the reply it came with; released on the main thread whoever drops it last.
struct PendingReply {
  JSCContext* js = nullptr;
  WebKitScriptMessageReply* reply = nullptr;
  ~PendingReply() {
    if (reply) webkit_script_message_reply_unref(reply);
    if (js) g_object_unref(js);
  }
};

std::shared_ptr<PendingReply> hold_reply(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto* pending = new PendingReply{JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                                   webkit_script_message_reply_ref(reply)};
  return std::shared_ptr<PendingReply>(
      pending, [](PendingReply* p) { main_thread::run([p] { delete p; }); });
}

void answer(PendingReply& pending, bool ok, const std::string& json) {
  std::string envelope = ok ? fmt::format(R"({{"ok":true,"value":{}}})", json)
                            : fmt::format(R"({{"ok":false,"error":{}}})", json);
  JSCValue* text = jsc_value_new_string(pending.js, envelope.c_str());
  webkit_script_message_reply_return_value(pending.reply, text);
  g_object_unref(text);
}

}  // namespace

void AppImpl::create_web_context() {
  web_context_ = webkit_web_context_new();
  if (!context_->config.web.use_dev_server) {
    webkit_web_context_register_uri_scheme(web_context_, scheme_.c_str(), serve_request, this,
                                           nullptr);
    // Secure and CORS-enabled, or module scripts and fetches of the own origin fail.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme_.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme_.c_str());
  }
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

std::expected<void, std::string> AppImpl::create_window(const WindowConfig& config) {
  auto entry = std::make_unique<WindowEntry>();
  entry->app = this;
  entry->config = config;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                              nullptr)) {
    g_object_unref(content);
    return std::unexpected(std::string("cannot register the invoke handler"));
  }
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_message), entry.get());
  std::string script = bridge_script(global_name_, token_);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  // The automation flag is fixed at construction; only a test run sets it.
  entry->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                   content, "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(content);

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
  if (config.x && config.y)
    gtk_window_move(w, static_cast<int>(*config.x), static_cast<int>(*config.y));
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
  if (GdkPixbuf* icon = pixbuf_of(context_->default_window_icon)) {
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(entry->view));

  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), entry.get());
  g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), entry.get());
  g_signal_connect(w, "focus-in-event", G_CALLBACK(on_focus), entry.get());
  g_signal_connect(w, "focus-out-event", G_CALLBACK(on_focus), entry.get());
  g_signal_connect(entry->view, "close", G_CALLBACK(on_view_close), entry.get());

  webkit_web_view_load_uri(entry->view, start_url(config).c_str());
  gtk_widget_show(GTK_WIDGET(entry->view));
  if (config.maximized) gtk_window_maximize(w);
  if (config.fullscreen) gtk_window_fullscreen(w);
  if (config.visible) gtk_widget_show(GTK_WIDGET(w));

  handle_.core()->add_window(config.label);
  windows_.push_back(std::move(entry));
  return {};
}

void AppImpl::on_script_message(WindowEntry& entry, JSCValue* value,
                                WebKitScriptMessageReply* reply) {
  auto pending = hold_reply(value, reply);
  auto refuse = [&](const std::string& text) { answer(*pending, false, to_compact_json(text)); };

  const char* uri = webkit_web_view_get_uri(entry.view);
  if (!uri || !is_own_origin(uri))
    return refuse("invoke refused: the page is not the application's own");
  if (!jsc_value_is_string(value)) return refuse("invalid invoke message");
  char* raw = jsc_value_to_string(value);
  auto message = parse_bridge_message(raw ? raw : "");
  g_free(raw);
  if (!message) return refuse(message.error());
  if (message->token != token_)
    return refuse("invoke refused: the call did not come from the application's page");

  Reply channel([pending](bool ok, std::string json) { answer(*pending, ok, json); });
  Invocation invocation{std::move(message->cmd), std::move(message->args), std::move(channel),
                        handle_, entry.config.label};
  fatal_on_exception([&] { router_->route(std::move(invocation)); });
}

}  // namespace shell::detail
