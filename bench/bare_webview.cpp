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

#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/nav_policy.h"

using namespace tallow;

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  auto bytes = load_asset(ui_asset_table(), path);
  if (!bytes || !*bytes) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const std::string& body = **bytes;
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                             static_cast<gssize>(body.size()), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()),
                                   content_type_for(path).c_str());
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply* reply, gpointer) {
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
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandlerName, nullptr);
  std::string source = bridge_page_script(make_bridge_token(), "http://127.0.0.1:1", "");
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                            "user-content-manager", ucm, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string(kAppOrigin) + "/index.html").c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
