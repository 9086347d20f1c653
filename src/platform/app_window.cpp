// The application and its window: the single-instance GtkApplication, the window `main`
// with its web view, the command line and deep links, events to the page.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "config/app_paths.h"
#include "config/deployment.h"
#include "platform/main_thread.h"
#include "platform/shell_internal.h"
#include "platform/startup.h"
#include "platform/tray_indicator.h"
#include "platform/web_process.h"
#include "shell/app_events.h"
#include "shell/bridge.h"
#include "shell/nav_policy.h"
#include "shell/window_close.h"

namespace tallow::platform {

namespace detail {

// Points at the state that run_shell owns, from just before the application is made until its loop
// has ended. It is null outside that span, which is why callbacks test it first.
ShellState* g_shell = nullptr;

// The view has no address before its first load, so a null URI counts as not our page.
bool view_on_our_page() {
  if (!g_shell || !g_shell->view) return false;
  const char* uri = webkit_web_view_get_uri(g_shell->view);
  return uri && is_app_url(uri);
}

}  // namespace detail

using detail::g_shell;

namespace {

using namespace detail;

// Decodes PNG bytes into an image. The caller owns the returned reference; empty or undecodable
// data gives null, and the window then goes without this icon.
GdkPixbuf* icon_pixbuf(std::string_view png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the image it hands out, so a reference of our own must be taken before the
    // loader is released below.
    if (out) g_object_ref(out);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

// A variable that is set but empty counts as unset. With XDG_DATA_HOME=/data the result is /data/
// plus the bundle id; without it, the fallback is appended to the home directory.
std::string data_dir(const char* kind_env, const char* fallback) {
  const char* v = g_getenv(kind_env);
  std::string base = v && *v ? v : std::string(g_get_home_dir()) + fallback;
  return base + "/" + kBundleId;
}

// Builds the context that the web view is made with. The scheme's rights and its handler are set
// here, before the view exists, so that the first page load already finds them.
void create_web_context() {
  std::string data = data_dir("XDG_DATA_HOME", "/.local/share") + "/webkit";
  std::string cache = data_dir("XDG_CACHE_HOME", "/.cache") + "/webkit";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager.
  g_object_unref(manager);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  load_web_process_module(ctx);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  // Secure puts the scheme on a level with https for WebKit, so the page keeps the features
  // reserved for secure origins. CORS-enabled goes with the Access-Control-Allow-Origin header
  // that on_scheme_request sends with its answers.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  // Local, so the page may load file:// media (fileUrl).
  webkit_security_manager_register_uri_scheme_as_local(security, kAppScheme);
  webkit_web_context_register_uri_scheme(ctx, kAppScheme, on_scheme_request, nullptr, nullptr);
  g_signal_connect(ctx, "download-started", G_CALLBACK(on_download_started), nullptr);

#ifdef TALLOWMERE_AUTOMATION
  if (g_shell->options.automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
#endif
  // The shell state keeps this reference until run_shell releases it after the event loop.
  g_shell->web_context = ctx;
}

WebKitUserContentManager* create_content_manager() {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The signal's detail is the handler name, so on_bridge_message hears this one handler. It is
  // connected before the handler is registered, so that no message can arrive without a listener.
  std::string detailed = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  g_signal_connect(ucm, detailed.c_str(), G_CALLBACK(on_bridge_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandlerName,
                                                                         nullptr);
  // The script carries the bridge token, so it is injected only into the top frame and only for
  // addresses under the application's origin. It runs at document start, ahead of the page's own
  // scripts.
  std::string source =
      bridge_page_script(g_shell->token, deployment().site_origin, deployment().support_email);
  std::string pattern = std::string(kAppOrigin) + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  return ucm;
}

// A page that closes itself ends the program under automation only; otherwise the request is
// ignored.
void on_view_close(WebKitWebView*, gpointer) {
  if (g_shell && g_shell->options.automation) quit_shell(0);
}

// The question before quitting with work under way; one at a time.
GtkWidget* g_close_question = nullptr;

// Closing the dialog or pressing Escape gives a response other than ACCEPT and so keeps the
// program running. The pointer is cleared so that the next close request builds a new dialog.
void on_close_question_response(GtkDialog* dialog, gint response, gpointer) {
  gtk_widget_destroy(GTK_WIDGET(dialog));
  g_close_question = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) quit_shell(0);
}

void ask_before_quit(const CloseQuestion& q) {
  if (g_close_question) {
    gtk_window_present(GTK_WINDOW(g_close_question));
    return;
  }
  // The texts go in through "%s", so a percent sign in a title or detail is shown and not read as
  // a format.
  GtkWidget* dialog = gtk_message_dialog_new(
      g_shell->window,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", q.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", q.detail.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Keep Running", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Quit", GTK_RESPONSE_ACCEPT);
  // Enter picks the harmless answer, to keep running.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  g_signal_connect(dialog, "response", G_CALLBACK(on_close_question_response), nullptr);
  g_close_question = dialog;
  gtk_widget_show_all(dialog);
}

// The window manager asks to close the window. With a tray icon on screen the program
// goes on in the tray (a recording goes on recording); without one, closing quits, after
// asking when a recording or an upload would end with it. The process's end finishes
// that work first (see `finish_work_for_exit`).
gboolean on_window_delete(GtkWidget* window, GdkEvent*, gpointer) {
  // The decision needs both the work under way and the state of the tray, so the two are put
  // together before decide_window_close is asked.
  CloseSituation s = current_work();
  s.tray_shown = tray_shown();
  switch (decide_window_close(s)) {
    case CloseAction::Hide:
      gtk_widget_hide(window);
      break;
    case CloseAction::Ask:
      ask_before_quit(close_question(s));
      break;
    case CloseAction::Quit:
      quit_shell(0);
      break;
  }
  // TRUE stops GTK from destroying the window itself. Hide and Ask need it alive, and Quit has
  // already had it destroyed by quit_shell.
  return TRUE;
}

// SIGTERM, SIGINT and SIGHUP end the event loop as the tray's Quit does, so the work
// under way is finished before the process ends.
gboolean on_quit_signal(gpointer signal_number) {
  // GLib calls this from the main loop and not inside the signal handler proper, so printing and
  // GTK calls are allowed here.
  std::fprintf(stderr, "[shell] signal %d: quitting\n", GPOINTER_TO_INT(signal_number));
  quit_shell(0);
  // Keeps the source installed, so a second signal during the shutdown comes here as well.
  return G_SOURCE_CONTINUE;
}

// The view goes down with its window, so both pointers are cleared together. main_window,
// main_web_view and deliver_to_page then see null instead of a dead widget.
void on_window_destroy(GtkWidget*, gpointer) {
  if (!g_shell) return;
  g_shell->window = nullptr;
  g_shell->view = nullptr;
}

void create_main_window() {
  const WindowConfig& wc = g_shell->context.window;
  trace_startup("window: making");
  create_web_context();
  trace_startup("window: web context made");
  WebKitUserContentManager* ucm = create_content_manager();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  // Development aid: the page's console on standard output.
  if (g_getenv("TALLOWMERE_WEB_CONSOLE"))
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  // Made with g_object_new because the context, the content manager and the automation flag can be
  // set only while the view is constructed.
  GtkWidget* view = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", g_shell->web_context, "user-content-manager", ucm,
      "settings", settings, "is-controlled-by-automation", g_shell->options.automation, nullptr));
  // The view holds its own references to both, so ours are dropped.
  g_object_unref(ucm);
  g_object_unref(settings);
  g_shell->view = WEBKIT_WEB_VIEW(view);
  // All handlers are connected before the page is requested below, so the first navigation already
  // passes through on_decide_policy.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), nullptr);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);

  GtkWidget* window = gtk_application_window_new(g_shell->app);
  g_shell->window = GTK_WINDOW(window);
  gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
  gtk_widget_set_name(window, wc.label.c_str());
  if (GdkPixbuf* icon = icon_pixbuf(g_shell->context.icon_png)) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    // The default icon also serves windows that set none of their own, such as the dialogs.
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(on_window_delete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), nullptr);
  gtk_container_add(GTK_CONTAINER(window), hold_page(view));
  trace_startup("window: view made");
  // This only starts the load. The requests it causes come back to on_scheme_request through the
  // main loop.
  webkit_web_view_load_uri(g_shell->view, kStartUrl);
  trace_startup("window: page requested");
  gtk_widget_show_all(window);
  trace_startup("window: shown");
#ifdef TALLOWMERE_AUTOMATION
  start_stall_probe();
#endif
}

// ---- application ----------------------------------------------------------------------------

void hand_over_deep_links(const std::vector<std::string>& urls) {
  // A start without links sends no event. Otherwise all links of one start go out as one event
  // with an array.
  if (urls.empty()) return;
  Json list = Json::array();
  // Command-line arguments may hold bytes that are not UTF-8, which JSON text cannot carry.
  for (const auto& u : urls) list.push_back(lossy_utf8(u));
  emit_app_event(kDeepLinkEvent, list);
}

// Runs in the first instance for each start of the program, its own and those handed over by later
// processes. The first call builds the window and runs the set-up; later ones raise the window and
// pass on their links. The return value becomes the exit status of the start that sent the command
// line.
int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer) {
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args;
  // Index 0 is the program's name. The strings are copied, since the array is freed next.
  for (gint i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  std::vector<std::string> urls = deep_link_urls(args);

  if (!g_shell->started) {
    g_shell->started = true;
    trace_startup("command line taken");
    // The window comes before the set-up, so the set-up function can already use main_window and
    // main_web_view.
    create_main_window();
    if (g_shell->setup) {
      Status st = g_shell->setup();
      if (!st) {
        std::fprintf(stderr, "[shell] set-up failed: %s\n", st.error().c_str());
        // The early return leaves the links of this start undelivered, and the process ends with
        // status 1.
        quit_shell(1);
        return 1;
      }
      trace_startup("set-up done");
    }
  } else if (g_shell->window) {
    // A later start, with or without a link, brings the running window back to the front,
    // also after hide_window hid it.
    gtk_widget_show(GTK_WIDGET(g_shell->window));
    gtk_window_present(g_shell->window);
  }
  // URLs of the first start, and every URL a later start hands over.
  hand_over_deep_links(urls);
  return 0;
}

}  // namespace

GtkWindow* main_window() {
  return g_shell ? g_shell->window : nullptr;
}
WebKitWebView* main_web_view() {
  return g_shell ? g_shell->view : nullptr;
}

// An event is dropped, not queued, when there is no view or when it shows a page other than the
// application's.
void deliver_to_page(const std::string& name, const Json& payload) {
  if (!g_shell || !g_shell->view || !view_on_our_page()) return;
  deliver_event(name, payload);
}

void quit_shell(int code) {
  if (!g_shell || !g_shell->app) return;
  // g_application_quit takes no exit code, so it is kept here for run_shell to return.
  g_shell->exit_code = code;
  // Set before the window is destroyed, so that handlers run by the destruction can already see
  // it.
  g_shell->quitting = true;
  // Destroying the window directly does not raise delete-event, so the close question is not asked
  // again.
  if (g_shell->window) gtk_widget_destroy(GTK_WIDGET(g_shell->window));
  g_application_quit(G_APPLICATION(g_shell->app));
}

int run_shell(int argc, char** argv, AppContext context, const ShellOptions& options,
              SetupFn setup) {
  mark_main_thread();
  g_set_prgname("tallowmere");
  g_set_application_name("Tallowmere");
  auto state = std::make_unique<ShellState>();
  state->context = std::move(context);
  state->options = options;
  state->setup = std::move(setup);
  state->token = make_bridge_token();
  // Set before the application exists, because the signal handlers connected below read it.
  g_shell = state.get();

  // With this flag each start arrives as a command-line signal in the first instance. A later
  // process forwards its arguments, makes no window and returns from g_application_run with the
  // status it gets back.
  GtkApplication* app = gtk_application_new(kBundleId, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_shell->app = app;
  // The session manager's end of the session quits the application like the tray's Quit.
  g_object_set(app, "register-session", TRUE, nullptr);
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, on_quit_signal, GINT_TO_POINTER(sig));
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), nullptr);
#ifdef TALLOWMERE_AUTOMATION
  if (options.automation) {
    // Test hooks, driven over D-Bus by the end-to-end tests.
    struct Hook {
      const char* name;
      const GVariantType* parameter;
      GCallback activate;
    };
    const Hook hooks[] = {
        // Emits any event natively.
        {"automation-emit", G_VARIANT_TYPE("(ss)"), G_CALLBACK(on_automation_emit)},
        // A native crash, whose report the next start sends.
        {"automation-crash", nullptr, G_CALLBACK(on_automation_crash)},
        // The window manager's close button.
        {"automation-close-window", nullptr, G_CALLBACK(on_automation_close_window)},
        // Every open dialog answered as by its Cancel button.
        {"automation-cancel-dialogs", nullptr, G_CALLBACK(on_automation_cancel_dialogs)},
        // The texts of the window's own widgets (outside the page), and a click on one.
        {"automation-window-text", nullptr, G_CALLBACK(on_automation_window_text)},
        {"automation-press-button", G_VARIANT_TYPE("s"), G_CALLBACK(on_automation_press_button)},
    };
    for (const Hook& hook : hooks) {
      GSimpleAction* action = g_simple_action_new(hook.name, hook.parameter);
      g_signal_connect(action, "activate", hook.activate, nullptr);
      g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
      // The action map keeps its own reference to the action.
      g_object_unref(action);
    }
  }
#endif
  trace_startup("event loop starting");
  int status = g_application_run(G_APPLICATION(app), argc, argv);
  // A failure status from the loop wins; a zero gives way to the code stored by quit_shell.
  if (status == 0) status = g_shell->exit_code;
  g_object_unref(app);
  // Null in a process that only handed its command line to a running instance, since
  // create_main_window never ran there.
  if (g_shell->web_context) g_object_unref(g_shell->web_context);
  // Cleared last, so that handlers run by the releases above still find the state, which is freed
  // when this function returns.
  g_shell = nullptr;
  return status;
}

}  // namespace tallow::platform
