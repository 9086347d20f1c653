// The page's web process ending under the window (a crash, a kill, the out-of-memory
// killer): the page is loaded again, signed in as before (the session is native), and
// tells the user once it has loaded. When it ends again soon after a reload, the window
// shows a message of its own with the reason and a Reload button instead, so a page that
// keeps ending never loops. The dialogs of the page that ended are cancelled with it.
//
// The page's own reload (Ctrl+R) goes the same way on purpose: the window ends the page's
// process and loads the page in a new one. A reload inside one process keeps about 3 MiB
// of the engine's memory per document until the engine feels memory pressure
// (docs/benchmarks.md); a new process keeps nothing of the old one.
#include <cstdio>

#include "core/json.h"
#include "core/services.h"
#include "platform/shell_internal.h"
#include "shell/nav_policy.h"
#include "shell/page_recovery.h"

namespace tallow::platform::detail {

namespace {

constexpr const char* kPageChild = "page";
constexpr const char* kStoppedChild = "stopped";

std::chrono::milliseconds monotonic_now() {
  return std::chrono::milliseconds(g_get_monotonic_time() / 1000);
}

// The reason as the log and the page's event name it.
const char* reason_name(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded-memory-limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "ended-by-program";
  }
  return "unknown";
}

// The reason in the window's message.
const char* reason_sentence(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "The page ran out of memory again within a minute of being reloaded.";
    default:
      return "The page crashed or was ended again within a minute of being reloaded.";
  }
}

// The page in the window (not the window's own message), loaded from its start.
void load_start_page() {
  if (g_shell->recovery.stack)
    gtk_stack_set_visible_child_name(g_shell->recovery.stack, kPageChild);
  webkit_web_view_load_uri(g_shell->view, kStartUrl);
}

void load_page_again() {
  if (!g_shell || !g_shell->view) return;
  g_shell->recovery.last_reload = monotonic_now();
  hold_reload_notice(g_shell->recovery.reason);
  load_start_page();
}

gboolean reload_when_idle(gpointer) {
  load_page_again();
  return G_SOURCE_REMOVE;
}

// The restart the page asked for: no notice, and it does not count as a reload after an
// end (a crash soon after it is reloaded as any first crash is).
gboolean restart_when_idle(gpointer) {
  if (g_shell && g_shell->view && !g_shell->quitting) load_start_page();
  return G_SOURCE_REMOVE;
}

void on_reload_clicked(GtkButton*, gpointer) {
  std::fprintf(stderr, "[shell] page reloaded by the user\n");
  load_page_again();
}

// The window's own message where the page was: what happened, why, and Reload.
void show_stopped(WebKitWebProcessTerminationReason reason) {
  PageRecovery& r = g_shell->recovery;
  if (!r.stack) return;
  if (!r.stopped) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_start(box, 24);
    gtk_widget_set_margin_end(box, 24);
    GtkWidget* title = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(title), "<big><b>The window's page stopped</b></big>");
    GtkWidget* detail = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(detail), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(detail), 60);
    gtk_label_set_justify(GTK_LABEL(detail), GTK_JUSTIFY_CENTER);
    GtkWidget* button = gtk_button_new_with_mnemonic("_Reload");
    gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
    gtk_widget_set_can_default(button, TRUE);
    g_signal_connect(button, "clicked", G_CALLBACK(on_reload_clicked), nullptr);
    gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), detail, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    gtk_widget_show_all(box);
    gtk_stack_add_named(r.stack, box, kStoppedChild);
    r.stopped = box;
    r.stopped_detail = GTK_LABEL(detail);
    r.reload_button = button;
  }
  std::string text = std::string(reason_sentence(reason)) +
                     " It was not reloaded again by itself. Reload brings it back; what runs "
                     "outside the page (a recording, uploads) goes on.";
  gtk_label_set_text(r.stopped_detail, text.c_str());
  gtk_stack_set_visible_child_name(r.stack, kStoppedChild);
  gtk_widget_grab_focus(r.reload_button);
}

}  // namespace

GtkWidget* hold_page(GtkWidget* view) {
  GtkWidget* stack = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(stack), view, kPageChild);
  g_shell->recovery.stack = GTK_STACK(stack);
  return stack;
}

void on_page_process_ended(WebKitWebProcessTerminationReason reason) {
  if (!g_shell || !g_shell->view || g_shell->quitting) return;
  PageRecovery& r = g_shell->recovery;
  take_held_reload_notice();  // a notice the ended page never took is not told twice
  r.reason = reason_name(reason);
  const bool by_program = reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API;
  PageEndAction action =
      decide_page_end({by_program, by_program && r.restarting, r.last_reload, monotonic_now()});
  r.restarting = false;
  const char* what = action == PageEndAction::Reload    ? "loading it again"
                     : action == PageEndAction::Restart ? "restarting the page, as it asked"
                     : action == PageEndAction::ShowStopped
                         ? "again soon after a reload: not loaded again"
                         : "as the program asked";
  std::fprintf(stderr, "[shell] the page's web process ended (%s): %s\n", r.reason.c_str(), what);
  std::fflush(stderr);
  // What the page asked and left open goes with it.
  cancel_page_dialogs();
  switch (action) {
    case PageEndAction::Ignore:
      break;
    case PageEndAction::Reload:
      g_idle_add(reload_when_idle, nullptr);
      break;
    case PageEndAction::Restart:
      g_idle_add(restart_when_idle, nullptr);
      break;
    case PageEndAction::ShowStopped:
      show_stopped(reason);
      break;
  }
}

void restart_page_process() {
  if (!g_shell || !g_shell->view || g_shell->quitting) return;
  g_shell->recovery.restarting = true;
  webkit_web_view_terminate_web_process(g_shell->view);
}

}  // namespace tallow::platform::detail
