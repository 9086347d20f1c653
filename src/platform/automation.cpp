// WebKit automation (automation builds started with --automation): the automation
// session's view, test hooks that emit events, crash the process on purpose and cancel the
// open dialogs, and file dialogs answered from the environment.
#include "platform/shell_internal.h"

#ifdef TALLOWMERE_AUTOMATION

#include <cstdio>
#include <string>
#include <vector>

#include "core/services.h"
#include "shell/file_drop.h"

namespace tallow::platform::detail {

namespace {

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer) {
  return g_shell ? g_shell->view : nullptr;
}

}  // namespace

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Tallowmere");
  webkit_application_info_set_version(info, 2, 4, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), nullptr);
}

void on_automation_emit(GSimpleAction*, GVariant* parameter, gpointer) {
  const gchar* name = nullptr;
  const gchar* payload = nullptr;
  g_variant_get(parameter, "(&s&s)", &name, &payload);
  Json value = json_text_within_depth(payload) ? Json::parse(payload, nullptr, false) : Json();
  if (value.is_discarded()) value = nullptr;
  emit_event(name, value);
}

void on_automation_crash(GSimpleAction*, GVariant*, gpointer) {
  std::fprintf(stderr, "[automation] crashing on purpose\n");
  std::fflush(stderr);
  // A real invalid access, as a native crash inside a library would make.
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

void on_automation_close_window(GSimpleAction*, GVariant*, gpointer) {
  // As the window manager's close button does: the window's own close handling decides.
  if (g_shell && g_shell->window) gtk_window_close(g_shell->window);
}

bool answer_dialog_for_automation(bool save, const Json& options,
                                  const std::shared_ptr<const PageCall>& call) {
  if (!g_shell || !g_shell->options.automation) return false;
  const char* env =
      g_getenv(save ? "TALLOWMERE_AUTOMATION_SAVE_DIR" : "TALLOWMERE_AUTOMATION_OPEN_PATH");
  if (!env || !*env) return false;
  Json value = nullptr;
  if (save) {
    SavePanelStart start = save_panel_start(text_option(options, "defaultPath"));
    std::string name = start.name;
    if (name.empty() || name == "." || name == "..") name = "untitled";
    gchar* joined = g_build_filename(env, name.c_str(), nullptr);
    value = lossy_utf8(joined);
    g_free(joined);
  } else {
    // The file chosen, as the chooser hands it over: its handle. The variable holds a path,
    // or a file URI for a name that is not valid UTF-8.
    Json chosen = path_handle(path_from_handle(env));
    value = bool_option(options, "multiple") ? Json::array({chosen}) : chosen;
  }
  post_to_page_queue([call, value] { answer_page(call, Answer(value)); });
  return true;
}

namespace {

// Our dialogs are GTK dialogs over the main window (a file chooser without a desktop portal
// is one too): each answers as its Cancel button makes it.
gboolean cancel_dialogs(gpointer) {
  // The list holds no references: a response may destroy a window that comes later in it.
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) g_object_ref(w->data);
  int cancelled = 0;
  for (GList* w = windows; w; w = w->next) {
    GtkWindow* window = GTK_WINDOW(w->data);
    if (!GTK_IS_DIALOG(window) || !gtk_widget_get_visible(GTK_WIDGET(window)) ||
        gtk_window_get_transient_for(window) != main_window())
      continue;
    gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL);
    ++cancelled;
  }
  g_list_free_full(windows, g_object_unref);
  std::fprintf(stderr, "[automation] dialogs cancelled: %d\n", cancelled);
  std::fflush(stderr);
  return G_SOURCE_REMOVE;
}

}  // namespace

void on_automation_cancel_dialogs(GSimpleAction*, GVariant*, gpointer) {
  // After the action's call is answered: closing the dialogs may take a while.
  g_idle_add(cancel_dialogs, nullptr);
}

namespace {

// The labels and buttons shown in `widget` and below it, the web view left out.
void collect_window_widgets(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  if (!gtk_widget_get_visible(widget) || WEBKIT_IS_WEB_VIEW(widget)) return;
  if (GTK_IS_STACK(widget)) {
    // Only what the stack shows.
    if (GtkWidget* shown = gtk_stack_get_visible_child(GTK_STACK(widget)))
      collect_window_widgets(shown, out);
    return;
  }
  if (GTK_IS_BUTTON(widget) || GTK_IS_LABEL(widget)) {
    out.push_back(widget);
    if (GTK_IS_BUTTON(widget)) return;  // its label is the button's
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) collect_window_widgets(GTK_WIDGET(c->data), out);
    g_list_free(children);
  }
}

std::string widget_text(GtkWidget* widget) {
  const char* text = GTK_IS_BUTTON(widget) ? gtk_button_get_label(GTK_BUTTON(widget))
                                           : gtk_label_get_text(GTK_LABEL(widget));
  std::string out;
  for (const char* p = text ? text : ""; *p; ++p)
    if (*p != '_' || !GTK_IS_BUTTON(widget)) out += *p;  // a button's mnemonic mark
  return out;
}

std::vector<GtkWidget*> window_widgets() {
  std::vector<GtkWidget*> out;
  if (GtkWindow* w = main_window()) collect_window_widgets(GTK_WIDGET(w), out);
  return out;
}

}  // namespace

void on_automation_window_text(GSimpleAction*, GVariant*, gpointer) {
  std::string line;
  for (GtkWidget* w : window_widgets()) {
    if (!line.empty()) line += " | ";
    line += (GTK_IS_BUTTON(w) ? "[" : "") + widget_text(w) + (GTK_IS_BUTTON(w) ? "]" : "");
  }
  std::fprintf(stderr, "[automation] window text: %s\n", line.c_str());
  std::fflush(stderr);
}

void on_automation_press_button(GSimpleAction*, GVariant* parameter, gpointer) {
  std::string label = g_variant_get_string(parameter, nullptr);
  for (GtkWidget* w : window_widgets()) {
    if (GTK_IS_BUTTON(w) && widget_text(w) == label) {
      gtk_button_clicked(GTK_BUTTON(w));
      return;
    }
  }
  std::fprintf(stderr, "[automation] no button %s in the window\n", label.c_str());
  std::fflush(stderr);
}

namespace {

struct StallProbe {
  gint64 last_us = 0;
  double threshold_ms = 0;
};

constexpr guint kStallTickMs = 4;

gboolean on_stall_tick(gpointer data) {
  auto* probe = static_cast<StallProbe*>(data);
  gint64 now = g_get_monotonic_time();
  double late_ms = static_cast<double>(now - probe->last_us) / 1000.0 - kStallTickMs;
  probe->last_us = now;
  if (late_ms >= probe->threshold_ms) {
    std::fprintf(stderr, "[automation] main thread late %.1f ms\n", late_ms);
    std::fflush(stderr);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void start_stall_probe() {
  const char* env = g_getenv("TALLOWMERE_STALL_PROBE_MS");
  if (!g_shell || !g_shell->options.automation || !env || !*env) return;
  double threshold = g_ascii_strtod(env, nullptr);
  auto* probe = new StallProbe{g_get_monotonic_time(), threshold > 0 ? threshold : 20.0};
  // Above the default priority: it runs as soon as the loop is free, before the work that
  // was queued meanwhile.
  g_timeout_add_full(G_PRIORITY_HIGH, kStallTickMs, on_stall_tick, probe,
                     [](gpointer p) { delete static_cast<StallProbe*>(p); });
}

}  // namespace tallow::platform::detail

#endif
