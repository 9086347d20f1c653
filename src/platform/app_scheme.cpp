// The application scheme: serves the embedded front end to the web view.
#include <cstdio>

#include "platform/shell_internal.h"
#include "shell/bridge.h"
#include "shell/nav_policy.h"

namespace tallow::platform::detail {

namespace {

void finish_with_bytes(WebKitURISchemeRequest* request, int status, const char* reason,
                       const std::string& content_type, GBytes* bytes) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  // The bare media type for WebKit's checks; the full type (with charset) as a header.
  std::string mime = content_type.substr(0, content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  // Module scripts are fetched in CORS mode: our own origin may read our own files.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kAppOrigin);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void finish_with(WebKitURISchemeRequest* request, int status, const char* reason,
                 const std::string& content_type, std::string body) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  finish_with_bytes(request, status, reason, content_type, bytes);
  g_bytes_unref(bytes);
}

// A long answer of a page command (page_bridge.cpp): its bytes as they are, without a copy.
void finish_with_answer(WebKitURISchemeRequest* request,
                        std::shared_ptr<const std::string> answer) {
  auto* held = new std::shared_ptr<const std::string>(std::move(answer));
  GBytes* bytes = g_bytes_new_with_free_func(
      (*held)->data(), (*held)->size(),
      [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, held);
  finish_with_bytes(request, 200, "OK", "application/json; charset=utf-8", bytes);
  g_bytes_unref(bytes);
}

}  // namespace

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!g_shell || !uri || !is_app_url(uri) || !path) {
    finish_with(request, 404, "Not Found", "text/plain; charset=utf-8", "not found");
    return;
  }
  if (auto answer = take_fetched_answer(path)) {
    finish_with_answer(request, std::move(answer));
    return;
  }
  auto asset = load_asset(g_shell->context.assets, path);
  if (!asset) {
    finish_with(request, 404, "Not Found", "text/plain; charset=utf-8", "not found");
    return;
  }
  if (!*asset) {
    std::fprintf(stderr, "[shell] cannot serve %s: %s\n", lossy_utf8(path).c_str(),
                 asset->error().c_str());
    finish_with(request, 500, "Internal Server Error", "text/plain; charset=utf-8", "error");
    return;
  }
  finish_with(request, 200, "OK", content_type_for(path), std::move(asset->value()));
}

}  // namespace tallow::platform::detail
