// Files dropped on the web view, reported to the page as the event "file-drop".
#include "core/services.h"
#include "platform/shell_internal.h"
#include "shell/file_drop.h"

namespace tallow::platform::detail {

namespace {

void emit_drop(const std::vector<std::string>& uris) {
  if (auto payload = file_drop_payload(uris)) emit_event("file-drop", *payload);
}

// After a drag left the view: its files are forgotten unless it was dropped or came back.
// GTK tells of a leave just before a drop too, in the same turn of the main loop, so the
// forgetting waits for a later turn; the drag is held until then, so no later drag takes
// its address meanwhile.
gboolean forget_left_drag(gpointer data) {
  auto* context = static_cast<GdkDragContext*>(data);
  if (g_shell && g_shell->drags_left.erase(context) && g_shell->drop_pending != context)
    g_shell->drag_uris.erase(context);
  g_object_unref(context);
  return G_SOURCE_REMOVE;
}

}  // namespace

void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer) {
  if (!g_shell || !g_shell->drag_uris.contains(context)) return;
  if (g_shell->drags_left.insert(context).second)
    g_idle_add(forget_left_drag, g_object_ref(context));
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer) {
  if (g_shell) g_shell->drags_left.erase(context);  // back over the view
  return FALSE;                                     // the view answers the motion
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                           guint, guint, gpointer) {
  if (!g_shell || !data) return;
  GdkAtom target = gtk_selection_data_get_target(data);
  gchar* target_name = gdk_atom_name(target);
  bool uri_list = target_name && std::string(target_name) == "text/uri-list";
  g_free(target_name);
  if (!uri_list) return;
  g_shell->drags_left.erase(context);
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
