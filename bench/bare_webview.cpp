// The floor of this stack for bench_startup: a bare GTK window with a WebKitGTK view that
// loads the same embedded ui/index.html through a custom scheme, with the same bridge page
// script, and nothing else (no settings, no commands, no tray, no services). It prints the
// same trace line as the application when the page sends its first bridge message, and
// answers every message with an error.
//
//   bench_bare_webview
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "platform/painting.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/nav_policy.h"

using namespace tallow;

namespace {

// Serves the embedded file with the headers module scripts need (CORS from our own origin).
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  auto bytes = load_asset(ui_asset_table(), path);
  std::string body = bytes && *bytes ? std::move(**bytes) : std::string("not found");
  std::string type = bytes && *bytes ? content_type_for(path) : "text/plain; charset=utf-8";
  GBytes* data = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, bytes && *bytes ? 200 : 404, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.substr(0, type.find(';')).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kAppOrigin);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// The application's start-up trace lines that this program has a counterpart of.
void trace(const char* step) {
  if (g_getenv("TALLOWMERE_TRACE_STARTUP")) std::fprintf(stderr, "[shell] start-up: %s\n", step);
}

gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply* reply,
                    gpointer) {
  static bool first = true;
  if (first) {
    first = false;
    std::fprintf(stderr, "[shell] first page command\n");
  }
  webkit_script_message_reply_return_error_message(reply, "bare view");
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  trace("entry");
  // The same painting as the application's, so that the two differ only in what it adds.
  platform::choose_web_painting();
  gtk_init(&argc, &argv);
  WebKitWebContext* ctx = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_local(security, kAppScheme);
  webkit_web_context_register_uri_scheme(ctx, kAppScheme, on_scheme_request, nullptr, nullptr);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string detailed = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  g_signal_connect(ucm, detailed.c_str(), G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandlerName,
                                                                         nullptr);
  std::string source = bridge_page_script(make_bridge_token(), "http://127.0.0.1:1", "");
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view),
                           (std::string(kAppOrigin) + "/index.html").c_str());
  gtk_widget_show_all(window);
  trace("window: shown");
  gtk_main();
  return 0;
}
