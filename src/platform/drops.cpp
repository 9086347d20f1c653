// Files dropped on the web view, reported to the page as the event "file-drop".
#include "core/services.h"
#include "platform/shell_internal.h"
#include "shell/file_drop.h"

namespace tallow::platform::detail {

namespace {

void emit_drop(const std::vector<std::string>& uris) {
  if (auto payload = file_drop_payload(uris)) emit_event("file-drop", *payload);
}

}  // namespace

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                           guint, guint, gpointer) {
  if (!g_shell || !data) return;
  GdkAtom target = gtk_selection_data_get_target(data);
  gchar* target_name = gdk_atom_name(target);
  bool uri_list = target_name && std::string(target_name) == "text/uri-list";
  g_free(target_name);
  if (!uri_list) return;
  std::vector<std::string> uris;
  gchar** list = gtk_selection_data_get_uris(data);
  for (gchar** u = list; u && *u; ++u) uris.emplace_back(*u);
  g_strfreev(list);
  if (g_shell->drop_pending == context) {
    g_shell->drop_pending = nullptr;
    g_shell->drag_uris.erase(context);
    emit_drop(uris);
    return;
  }
  g_shell->drag_uris[context] = std::move(uris);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer) {
  if (!g_shell) return FALSE;
  auto it = g_shell->drag_uris.find(context);
  if (it != g_shell->drag_uris.end()) {
    std::vector<std::string> uris = std::move(it->second);
    g_shell->drag_uris.erase(it);
    emit_drop(uris);
  } else {
    g_shell->drop_pending = context;  // the data follows
  }
  return FALSE;  // the page still gets its DOM drop
}

}  // namespace tallow::platform::detail
