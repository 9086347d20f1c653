/*
 * Runs the desktop window: a GTK application with one WebKit view that loads the embedded front
 * end from a custom URI scheme. `run_shell` fills one shared state, reached through `g_shell`, and
 * enters the GTK loop; the first command line then builds the web context, the script bridge, the
 * view and the window, in that order. The page sends messages through the bridge, which checks
 * where they come from, decodes them, and runs a command, a dialog or a window drag. Replies and
 * events travel back as scripts or JSON text, and page replies need the main thread. Navigation,
 * downloads and new windows are filtered by signal handlers, while file drops are turned into
 * events. Destroying the window clears the pointers to it, so later calls find null and do
 * nothing.
 */
#include "platform/shell.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "core/services.h"
#include "platform/main_thread.h"
#include "shell/app_events.h"
#include "shell/bridge.h"
#include "shell/command_table.h"
#include "shell/deployment.h"
#include "shell/file_drop.h"
#include "shell/nav_policy.h"

namespace tallow::platform {

namespace {

// Serves as the GTK application id, which ties later starts to the running instance, and as the
// folder name in `data_dir`. Changing it would also move the web view's stored data.
constexpr const char* kAppId = "com.brastane.tallowmere";

// Everything the signal handlers share. It lives in `run_shell` for as long as the application
// runs, and the handlers reach it through `g_shell`.
struct ShellState {
  AppContext context;
  ShellOptions options;
  SetupFn setup;
  // Made once per run. The injected page script gets it, and messages are decoded against it, so
  // it must exist before the content manager is created.
  std::string token;
  GtkApplication* app = nullptr;
  // A reference owned by this state and released by `run_shell` after the loop ends, unlike
  // `window` and `view`, which are borrowed and cleared by `on_window_destroy`.
  WebKitWebContext* web_context = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Set at the first command line, so that later starts handed to this process do not build a
  // second window.
  bool started = false;
  // What `quit_shell` was asked to return; `run_shell` uses it when the application itself ended
  // with status 0.
  int exit_code = 0;
  // The last press of a mouse button on the web view, for window drags.
  struct Press {
    guint button = 0;
    gint root_x = 0, root_y = 0;
    guint32 time = 0;
    // False until the first press is seen, so a drag request before that is dropped.
    bool valid = false;
  } press;
  // File drops: the URI list received for the drag in progress, and the drag that was
  // dropped but whose data has not arrived yet.
  std::map<GdkDragContext*, std::vector<std::string>> drag_uris;
  // Compared by address only, to recognise the drag when its data arrives after the drop.
  GdkDragContext* drop_pending = nullptr;
};

// Points into the object owned by `run_shell`, and is null before it starts and after it ends.
// Code that may run outside that span tests it first.
ShellState* g_shell = nullptr;

// Takes over the error: it is freed here, so the caller must not use it afterwards. A null error,
// or one without a message, gives "unknown error".
std::string gerror_text(GError* e) {
  std::string out = e && e->message ? lossy_utf8(e->message) : "unknown error";
  if (e) g_error_free(e);
  return out;
}

// The gate for both directions of the bridge: messages from the page and events to it pass only
// while the view's current address is an app URL. False as well when there is no view or no
// address yet.
bool view_on_our_page() {
  if (!g_shell || !g_shell->view) return false;
  const char* uri = webkit_web_view_get_uri(g_shell->view);
  return uri && is_app_url(uri);
}

// ---- serving the embedded front end ----------------------------------------------------

void finish_with(WebKitURISchemeRequest* request, int status, const char* reason,
                 const std::string& content_type, std::string body) {
  // Copies the body, so the stream does not depend on the local string once this function returns.
  auto* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, reason);
  // The bare media type for WebKit's checks; the full type (with charset) as a header.
  std::string mime = content_type.substr(0, content_type.find(';'));
  // For "text/plain; charset=utf-8" this passes "text/plain". A type without a semicolon passes
  // whole, because `substr` then runs to the end.
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  // Module scripts are fetched in CORS mode: our own origin may read our own files.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kAppOrigin);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds its own references by now; these calls drop the ones created above.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Answers each request of the page for a file under the app scheme. A URL that is not ours gets
// the same 404 as an unknown path.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!g_shell || !uri || !is_app_url(uri) || !path) {
    finish_with(request, 404, "Not Found", "text/plain; charset=utf-8", "not found");
    return;
  }
  // The result has two layers: an empty optional means there is no such asset (404), while an
  // optional holding an error means the asset exists but could not be loaded (500, with the cause
  // in the log only).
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

// ---- the page bridge ---------------------------------------------------------------------

// A reply channel to the page, with the JavaScript context of the message it answers.
// The answer's value must be made in that context: a value made in any other context
// belongs to another JavaScriptCore virtual machine, and WebKit serialises it against the
// message's one, which corrupts the atom-string table and ends in an allocator abort.
// WebKit objects are released on the main thread only.
struct ReplyHandle {
  // Both pointers are owned references, taken in the constructor and dropped once in the
  // destructor. Copying is disabled because a copy would release them twice; share the handle
  // through a `shared_ptr` instead.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ReplyHandle(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)),
        context(c ? JSC_CONTEXT(g_object_ref(c)) : nullptr) {}
  ~ReplyHandle() {
    // Copied to locals because the lambda may run after this object is gone, so it must not
    // capture `this`. It lets the last owner be on any thread.
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = context;
    run_on_main([r, c] {
      webkit_script_message_reply_unref(r);
      if (c) g_object_unref(c);
    });
  }
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;
};

// Runs on the main thread (page-queue drain). The answer is a JSON text that the page
// script parses.
void send_envelope(const ReplyHandle& handle, const std::string& envelope) {
  // Without a context no value can be made, so the page gets a plain error and its promise still
  // settles.
  if (!handle.context) {
    webkit_script_message_reply_return_error_message(handle.reply, "bridge: no context");
    return;
  }
  JSCValue* v = jsc_value_new_string(handle.context, envelope.c_str());
  webkit_script_message_reply_return_value(handle.reply, v);
  // Drops only the reference made here, after the value has been handed to the reply.
  g_object_unref(v);
}

// Turns an answer into its success or error envelope and sends it. Both kinds go out as a returned
// string, so the page script tells them apart by the envelope's content.
void answer_page(const std::shared_ptr<ReplyHandle>& handle, const Answer& answer) {
  send_envelope(*handle, answer.ok() ? encode_bridge_ok(answer.value())
                                           : encode_bridge_error(answer.error()));
}

// Reads the "filters" option leniently: a missing or wrongly typed part is skipped rather than
// refused. For example, {"name": "Audio", "extensions": ["mp3", 5]} gives ("Audio", ["mp3"]), and
// a filter left with no extensions is dropped, since it would match no file.
std::vector<std::pair<std::string, std::vector<std::string>>> dialog_filters(const Json& options) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return out;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    std::string name =
        f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>() : "";
    std::vector<std::string> exts;
    if (f.contains("extensions") && f["extensions"].is_array()) {
      for (const auto& e : f["extensions"])
        if (e.is_string()) exts.push_back(e.get<std::string>());
    }
    if (!exts.empty()) out.emplace_back(name, exts);
  }
  return out;
}

// A missing key and a value that is not a string both read as empty, so callers need only one
// test.
std::string text_option(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only a JSON `true` counts; 1 or "true" reads as false.
bool bool_option(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

// The save panel starts in the default path's folder (absolute paths only) with its name.
void apply_default_path(GtkFileChooser* chooser, const std::string& default_path) {
  // A folder that does not exist is skipped, but the name is still proposed, so the dialog opens
  // in its usual place with the file name filled in.
  SavePanelStart start = save_panel_start(default_path);
  if (!start.folder.empty() && g_file_test(start.folder.c_str(), G_FILE_TEST_IS_DIR))
    gtk_file_chooser_set_current_folder(chooser, start.folder.c_str());
  if (!start.name.empty()) gtk_file_chooser_set_current_name(chooser, start.name.c_str());
}

// Carries the reply and the requested result shape from `show_file_dialog` to the response
// handler, which deletes it.
struct DialogJob {
  std::shared_ptr<ReplyHandle> reply;
  bool multiple = false;
};

// Turns the dialog's outcome into the page's answer: null when cancelled, a path for a single
// choice, and an array when several were allowed, even if only one file was picked.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes ownership of the job allocated in `show_file_dialog`, so it is freed on each path out of
  // here.
  std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
  Json value = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json list = Json::array();
    for (GSList* l = files; l; l = l->next) {
      list.push_back(lossy_utf8(static_cast<const char*>(l->data)));
    }
    // The caller owns both the list and the file names in it, so both are freed once the names are
    // copied into the JSON array.
    g_slist_free_full(files, g_free);
    if (job->multiple) {
      value = list;
    } else if (!list.empty()) {
      value = list[0];
    }
  }
  std::shared_ptr<ReplyHandle> reply = job->reply;
  // Answered through the page queue like the other replies, not from inside the GTK signal. The
  // lambda holds its own share of the reply, which outlives the job.
  post_to_page_queue([reply, value] { answer_page(reply, Answer(value)); });
  // Releases the reference that `gtk_file_chooser_native_new` gave to the caller; nothing else in
  // this code drops it.
  g_object_unref(dialog);
}

#ifdef TALLOWMERE_AUTOMATION
// Under --automation, a test may answer the file dialogs without a window:
// TALLOWMERE_AUTOMATION_SAVE_DIR makes the save dialog pick that folder joined with the
// dialog's default file name; TALLOWMERE_AUTOMATION_OPEN_PATH is what the open dialog picks.
bool answer_dialog_for_automation(bool save, const Json& options,
                                  const std::shared_ptr<ReplyHandle>& reply) {
  // Returning false means "not handled", and the caller goes on to show the real dialog. This also
  // happens when the variable is unset or empty.
  if (!g_shell || !g_shell->options.automation) return false;
  const char* env =
      g_getenv(save ? "TALLOWMERE_AUTOMATION_SAVE_DIR" : "TALLOWMERE_AUTOMATION_OPEN_PATH");
  if (!env || !*env) return false;
  Json value = nullptr;
  if (save) {
    SavePanelStart start = save_panel_start(text_option(options, "defaultPath"));
    std::string name = start.name;
    // Joining "." or ".." to the folder would name a directory instead of a file, and an empty
    // name would name the folder itself. With the folder /tmp/out and the name take.wav the answer
    // is /tmp/out/take.wav.
    if (name.empty() || name == "." || name == "..") name = "untitled";
    gchar* joined = g_build_filename(env, name.c_str(), nullptr);
    value = lossy_utf8(joined);
    g_free(joined);
  } else if (bool_option(options, "multiple")) {
    // An array of one, to match the shape `on_dialog_response` gives when several files are
    // allowed.
    value = Json::array({lossy_utf8(env)});
  } else {
    value = lossy_utf8(env);
  }
  post_to_page_queue([reply, value] { answer_page(reply, Answer(value)); });
  return true;
}
#endif

// Shows the native dialog and returns at once; `on_dialog_response` answers the page later. The
// "directory" and "multiple" options count only when opening, and a save request ignores them.
void show_file_dialog(bool save, const Json& options, std::shared_ptr<ReplyHandle> reply) {
#ifdef TALLOWMERE_AUTOMATION
  if (answer_dialog_for_automation(save, options, reply)) return;
#endif
  std::string title = text_option(options, "title");
  bool directory = !save && bool_option(options, "directory");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.empty() ? (save ? "Save" : "Open") : title.c_str(),
                                  main_window(), action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  bool multiple = !save && bool_option(options, "multiple");
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    apply_default_path(chooser, text_option(options, "defaultPath"));
  } else if (std::string dp = text_option(options, "defaultPath"); !dp.empty()) {
    // Here the default path must itself be an existing folder. A path to a file is ignored,
    // whereas the save branch splits it into folder and name.
    if (g_file_test(dp.c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser, dp.c_str());
  }
  // Extension filters apply to files, so a folder chooser gets none.
  if (!directory) {
    for (const auto& [name, exts] : dialog_filters(options)) {
      GtkFileFilter* filter = gtk_file_filter_new();
      std::string label = name;
      for (const auto& ext : exts) {
        if (ext == "*") {
          // Added directly, because `extension_glob("*")` would give "*.?", which matches only
          // names ending in a dot and one character.
          gtk_file_filter_add_pattern(filter, "*");
          continue;
        }
        gtk_file_filter_add_pattern(filter, extension_glob(ext).c_str());
      }
      gtk_file_filter_set_name(filter, label.c_str());
      // The chooser takes over the new filter's floating reference, so it is not released here.
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  // Must be allocated on the heap, since this function returns while the dialog is still open.
  auto* job = new DialogJob{std::move(reply), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Shows a message with an OK button without blocking. The page's call is answered with null once
// the user responds, so the page can wait for the alert to be dismissed.
void show_alert(const std::string& message, std::shared_ptr<ReplyHandle> reply) {
  GtkWidget* dialog = gtk_message_dialog_new(
      main_window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", lossy_utf8(message).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Tallowmere");
  // A signal handler receives only a plain pointer, so the shared pointer itself is put on the
  // heap. The handler takes it back and frees it.
  auto* holder = new std::shared_ptr<ReplyHandle>(std::move(reply));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                     std::unique_ptr<std::shared_ptr<ReplyHandle>> r(
                         static_cast<std::shared_ptr<ReplyHandle>*>(data));
                     std::shared_ptr<ReplyHandle> reply = *r;
                     post_to_page_queue([reply] { answer_page(reply, Answer(Json(nullptr))); });
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   holder);
  gtk_widget_show(dialog);
}

// Lets the page move the window, for instance from a title bar it draws itself. It relies on the
// press recorded by `on_button_press`, because the bridge message carries no GTK event with a
// button and time.
void start_window_drag() {
  GtkWindow* win = main_window();
  if (!win || !g_shell->press.valid) return;
  // Only while the button of the last press is still held.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer) {
    GdkModifierType mask{};
    gdk_device_get_state(pointer, gtk_widget_get_window(GTK_WIDGET(win)), nullptr, &mask);
    // The masks of buttons 1 to 5 are consecutive bits: button 1 shifts by 0, and button 3 shifts
    // by 2 and gives GDK_BUTTON3_MASK. The message arrives some time after the press, so a quick
    // click may already have been released, and then no move starts.
    guint held = GDK_BUTTON1_MASK << (g_shell->press.button - 1);
    if (g_shell->press.button < 1 || g_shell->press.button > 5 || !(mask & held)) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Starts from where the pointer is now, as it may have moved since the press, but passes the
    // time of the press, which the window manager uses to relate the move to that user action.
    gtk_window_begin_move_drag(win, static_cast<gint>(g_shell->press.button), x, y,
                               g_shell->press.time);
  }
}

// Receives each message of the page. The checks run from cheap to specific: sender and type, then
// token, then shape, then operation. Each branch answers the page or passes the reply on to
// something that does. Returning TRUE tells WebKit that the reply is handled, and since the handle
// holds a reference, the answer may come after this function returns.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* raw_reply, gpointer) {
  auto reply = std::make_shared<ReplyHandle>(raw_reply, jsc_value_get_context(value));
  // Gives the page one fixed error whatever the cause. The reply is captured by value inside the
  // posted lambda, because that lambda runs after this function's locals are gone.
  auto refuse = [&](const char* why) {
    (void)why;
    std::fprintf(stderr, "[shell] refused bridge message\n");
    post_to_page_queue([reply] { answer_page(reply, Answer(err(kBridgeRefusedError))); });
    return TRUE;
  };
  // Tested before the text is read, so a message sent while the view shows another address is not
  // decoded at all.
  if (!g_shell || !view_on_our_page() || !jsc_value_is_string(value)) return refuse("origin");
  gchar* text = jsc_value_to_string(value);
  BridgeDecoded decoded = decode_bridge_message(text ? text : "", g_shell->token);
  g_free(text);
  // Decoding has three outcomes: a refusal gets the fixed error, a malformed message gets an error
  // with its reason, and the rest holds a call to carry out.
  if (std::holds_alternative<BridgeRefusal>(decoded)) return refuse("token");
  if (auto* bad = std::get_if<BridgeMalformed>(&decoded)) {
    std::string why = "bad bridge message: " + bad->reason;
    post_to_page_queue([reply, why] { answer_page(reply, Answer(err(why))); });
    return TRUE;
  }
  BridgeCall& call = std::get<BridgeCall>(decoded);
  switch (call.op) {
    case BridgeOp::Invoke: {
      // Static, so the trace line is printed at most once per process, however many commands
      // follow.
      static bool first = true;
      if (first) {
        first = false;
        // Start-up measurement (bench/startup.cpp): the first command of the page.
        if (g_getenv("TALLOWMERE_TRACE_STARTUP")) {
          std::fprintf(stderr, "[shell] first page command\n");
          std::fflush(stderr);
        }
      }
      // For a known command the reply is left to the callback. A false result means the callback
      // was not taken up, so the unknown-command error is posted here; otherwise the page would
      // wait forever.
      bool known = command_table().dispatch(call.cmd, call.args,
                                            [reply](const Answer& a) { answer_page(reply, a); });
      if (!known) {
        std::string text_err = unknown_command_error(call.cmd);
        post_to_page_queue([reply, text_err] { answer_page(reply, Answer(err(text_err))); });
      }
      break;
    }
    case BridgeOp::Open:
    case BridgeOp::Save:
      show_file_dialog(call.op == BridgeOp::Save, call.options, reply);
      break;
    case BridgeOp::Drag:
      start_window_drag();
      // Answers null whether or not a move began, so the page cannot tell from the reply if the
      // button was still held.
      post_to_page_queue([reply] { answer_page(reply, Answer(Json(nullptr))); });
      break;
    case BridgeOp::Alert:
      show_alert(call.message, reply);
      break;
    case BridgeOp::Confirm:
      // Confirm dialogs are not shown; the page gets a fixed error instead.
      post_to_page_queue([reply] { answer_page(reply, Answer(err(kConfirmRefusedError))); });
      break;
  }
  return TRUE;
}

// ---- navigation -------------------------------------------------------------------------

void open_with_system(const std::string& url) {
  GError* e = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &e)) {
    std::fprintf(stderr, "[shell] cannot open a link: %s\n", gerror_text(e).c_str());
  }
}

// Decides each navigation in two stages. Before a request is sent, `decide_navigation` sees the
// URL and how it was triggered, and may load it, send it to the system or drop it. When the
// response arrives, the frame is known and the same rules run again. Returning TRUE tells WebKit
// that the decision has been made here.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  const std::string& site = deployment().site_origin;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      NavRequest req;
      // WebKit may give no address; an empty string then goes through the same rules.
      req.url = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
      // WebKit does not say here which frame navigates; the response check below
      // keeps the top frame on our own page.
      req.main_frame = false;
      req.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
      req.link_click = webkit_navigation_action_get_navigation_type(action) ==
                       WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
      guint mods = webkit_navigation_action_get_modifiers(action);
      // Tells the rules whether Ctrl or Shift was held during the action; either one sets the
      // flag.
      req.ctrl_or_shift = (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
      switch (decide_navigation(req, site)) {
        case NavDecision::Load:
          webkit_policy_decision_use(decision);
          break;
        case NavDecision::OpenExternal:
          // The view must drop the navigation as well, or the link would open both here and in the
          // external application.
          webkit_policy_decision_ignore(decision);
          open_with_system(req.url);
          break;
        case NavDecision::Ignore:
          webkit_policy_decision_ignore(decision);
          break;
      }
      return TRUE;
    }
    // The only stage where the main frame can be recognised. Anything other than Load is dropped
    // here, including OpenExternal, so nothing is handed to the system at this point.
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIRequest* request = webkit_response_policy_decision_get_request(rd);
      const char* uri = webkit_uri_request_get_uri(request);
      NavRequest req;
      req.url = uri ? uri : "";
      req.main_frame = webkit_response_policy_decision_is_main_frame_main_resource(rd);
      // Downloads never start: content the view cannot show is ignored.
      if (!webkit_response_policy_decision_is_mime_type_supported(rd) ||
          decide_navigation(req, site) != NavDecision::Load) {
        webkit_policy_decision_ignore(decision);
      } else {
        webkit_policy_decision_use(decision);
      }
      return TRUE;
    }
    default:
      // Other decision types are left to WebKit's default handling.
      return FALSE;
  }
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // Cancels a download that begins in spite of the policy check, for example one not started by a
  // navigation.
  webkit_download_cancel(download);
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no second window, ever
}

// ---- file drops ----------------------------------------------------------------------------

void emit_drop(const std::vector<std::string>& uris) {
  // When the URI list yields no payload, no event is sent.
  if (auto payload = file_drop_payload(uris)) emit_event("file-drop", *payload);
}

// Takes the URI list of a drag. WebKit may ask for the data while the pointer is still moving or
// only after the drop, so this handler and `on_drag_drop` work in either order: whichever comes
// second emits the event.
void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                           guint, guint, gpointer) {
  if (!g_shell || !data) return;
  GdkAtom target = gtk_selection_data_get_target(data);
  gchar* target_name = gdk_atom_name(target);
  bool uri_list = target_name && std::string(target_name) == "text/uri-list";
  g_free(target_name);
  // A drag offers its data in several formats; only the URI list is of use here.
  if (!uri_list) return;
  std::vector<std::string> uris;
  gchar** list = gtk_selection_data_get_uris(data);
  // The list may be null when the data holds no URIs; the loop then does nothing, and `g_strfreev`
  // accepts null.
  for (gchar** u = list; u && *u; ++u) uris.emplace_back(*u);
  g_strfreev(list);
  // The drop came first and was waiting for this data. The pending mark is cleared before the
  // event goes out, so the same drop is reported once.
  if (g_shell->drop_pending == context) {
    g_shell->drop_pending = nullptr;
    g_shell->drag_uris.erase(context);
    emit_drop(uris);
    return;
  }
  // Not dropped yet: keep the list for `on_drag_drop`. A repeated delivery for the same drag
  // replaces the earlier list.
  g_shell->drag_uris[context] = std::move(uris);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer) {
  if (!g_shell) return FALSE;
  auto it = g_shell->drag_uris.find(context);
  if (it != g_shell->drag_uris.end()) {
    // Moved out before the entry is erased, since erasing destroys the list it holds.
    std::vector<std::string> uris = std::move(it->second);
    g_shell->drag_uris.erase(it);
    emit_drop(uris);
  } else {
    g_shell->drop_pending = context;  // the data follows
  }
  return FALSE;  // the page still gets its DOM drop
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer) {
  // A double click also sends GDK_2BUTTON_PRESS events, which are skipped; only plain presses are
  // recorded. Returning FALSE below lets the web view handle the click as usual.
  if (g_shell && event->type == GDK_BUTTON_PRESS) {
    g_shell->press.button = event->button;
    g_shell->press.root_x = static_cast<gint>(event->x_root);
    g_shell->press.root_y = static_cast<gint>(event->y_root);
    g_shell->press.time = event->time;
    g_shell->press.valid = true;
  }
  return FALSE;
}

// ---- automation ----------------------------------------------------------------------------

#ifdef TALLOWMERE_AUTOMATION
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer) {
  // Automation is given the existing window's view instead of a new one, so tests drive the real
  // page.
  return g_shell ? g_shell->view : nullptr;
}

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
  // The "&s" format borrows both strings from the variant, so they are not freed here and are
  // valid only while the variant lives.
  g_variant_get(parameter, "(&s&s)", &name, &payload);
  // Parsed without exceptions: text that is not JSON gives a discarded value, and the event then
  // goes out with null.
  Json value = Json::parse(payload, nullptr, false);
  if (value.is_discarded()) value = nullptr;
  emit_event(name, value);
}
#endif

// ---- window and view ----------------------------------------------------------------------

GdkPixbuf* icon_pixbuf(std::string_view png) {
  // Decodes a PNG held in memory. Null means there is no icon data or it could not be decoded, and
  // the window is then shown without a custom icon.
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf, so an extra reference is needed for it to survive the release of
    // the loader. The caller drops that one.
    if (out) g_object_ref(out);
  } else {
    // A loader must be closed before its last reference goes, even after a failed write, or
    // GdkPixbuf prints a warning.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

// Follows the XDG rule that an unset or empty variable means the default below the home folder.
// With XDG_DATA_HOME=/data the result is /data/com.brastane.tallowmere; without it, and with the
// home folder /home/u, it is /home/u/.local/share/com.brastane.tallowmere.
std::string data_dir(const char* kind_env, const char* fallback) {
  const char* v = g_getenv(kind_env);
  std::string base = v && *v ? v : std::string(g_get_home_dir()) + fallback;
  return base + "/" + kAppId;
}

// Builds the context that the view is created with: where site data and cache are kept, how the
// app scheme is treated, and who serves it. It must run before the view exists, because a view's
// context cannot be changed later.
void create_web_context() {
  std::string data = data_dir("XDG_DATA_HOME", "/.local/share") + "/webkit";
  std::string cache = data_dir("XDG_CACHE_HOME", "/.cache") + "/webkit";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps its own reference to the manager.
  g_object_unref(manager);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  // Marks the scheme as secure, so the page is not treated as insecure content and can use web
  // features limited to secure contexts.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  // Local, so the page may load file:// media (fileUrl).
  webkit_security_manager_register_uri_scheme_as_local(security, kAppScheme);
  // Routes requests for the scheme to `on_scheme_request`. Without it the start page could not
  // load.
  webkit_web_context_register_uri_scheme(ctx, kAppScheme, on_scheme_request, nullptr, nullptr);
  g_signal_connect(ctx, "download-started", G_CALLBACK(on_download_started), nullptr);

#ifdef TALLOWMERE_AUTOMATION
  if (g_shell->options.automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
#endif
  // Passes the creation reference to the shared state; `run_shell` releases it.
  g_shell->web_context = ctx;
}

WebKitUserContentManager* create_content_manager() {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string detailed = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  // Connected before the handler name is registered, so no message can arrive while nobody
  // listens. The signal detail must equal the registered name.
  g_signal_connect(ucm, detailed.c_str(), G_CALLBACK(on_bridge_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandlerName,
                                                                         nullptr);
  std::string source = bridge_page_script(g_shell->token, deployment().site_origin);
  std::string pattern = std::string(kAppOrigin) + "/*";
  // Limits the script, and the token inside it, to pages under the app's own origin; the list ends
  // with a null. The flags below also limit it to the top frame, and run it at document start, so
  // the bridge is ready before the page's own scripts.
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  // The caller owns the returned reference; `create_main_window` drops it once the view holds its
  // own.
  return ucm;
}

void on_view_close(WebKitWebView*, gpointer) {
  // A page that closes itself ends the program only under automation; otherwise the request is
  // ignored.
  if (g_shell && g_shell->options.automation) quit_shell(0);
}

void on_window_destroy(GtkWidget*, gpointer) {
  if (!g_shell) return;
  // Both pointers are borrowed and are about to dangle. Once they are null, `main_window` and
  // `main_web_view` return null and `deliver_to_page` drops its events.
  g_shell->window = nullptr;
  g_shell->view = nullptr;
}

// Builds the view and its window, then starts the page. The context and content manager come first
// because they can only be set while the view is being constructed, and the handlers are connected
// before the load, so the first navigation already goes through them.
void create_main_window() {
  const WindowConfig& wc = g_shell->context.window;
  create_web_context();
  WebKitUserContentManager* ucm = create_content_manager();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Lets the page start sound and video by script, without a click first.
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  // Development aid: the page's console on standard output.
  if (g_getenv("TALLOWMERE_WEB_CONSOLE"))
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  GtkWidget* view = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", g_shell->web_context, "user-content-manager", ucm,
      "settings", settings, "is-controlled-by-automation", g_shell->options.automation, nullptr));
  // The view has taken its own references to the content manager and settings.
  g_object_unref(ucm);
  g_object_unref(settings);
  g_shell->view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), nullptr);

  GtkWidget* window = gtk_application_window_new(g_shell->app);
  g_shell->window = GTK_WINDOW(window);
  gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  // Only the minimum size is flagged as valid, so the other fields of the struct are ignored.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
  gtk_widget_set_name(window, wc.label.c_str());
  if (GdkPixbuf* icon = icon_pixbuf(g_shell->context.icon_png)) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    // Also makes it the default for windows without an icon of their own, such as dialogs. Both
    // calls keep references, so the local one is dropped next.
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), nullptr);
  // The window takes ownership of the view, which is why `on_window_destroy` clears both pointers
  // together.
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(g_shell->view, kStartUrl);
  gtk_widget_show_all(window);
}

// ---- application ----------------------------------------------------------------------------

void hand_over_deep_links(const std::vector<std::string>& urls) {
  // Sends the links as one event with an array; without links no event is sent, so a plain second
  // start stays silent. Each link is made valid UTF-8 before it goes into the JSON.
  if (urls.empty()) return;
  Json list = Json::array();
  for (const auto& u : urls) list.push_back(lossy_utf8(u));
  emit_app_event(kDeepLinkEvent, list);
}

// Runs in the first instance for its own command line and again for that of each later start,
// which GApplication forwards here. The return value becomes the exit status of the process that
// sent the command line.
int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer) {
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args;
  // Starts at 1 to skip the program name.
  for (gint i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  std::vector<std::string> urls = deep_link_urls(args);

  if (!g_shell->started) {
    // Set before the window is built, so this block is entered once even if set-up fails.
    g_shell->started = true;
    create_main_window();
    if (g_shell->setup) {
      // Runs after the window is created, so the set-up function finds `main_window()` and
      // `main_web_view()` filled in. If it fails, the loop is told to stop, and the links are not
      // handed over.
      Status st = g_shell->setup();
      if (!st) {
        std::fprintf(stderr, "[shell] set-up failed: %s\n", st.error().c_str());
        quit_shell(1);
        return 1;
      }
    }
  }
  // URLs of the first start, and every URL a later start hands over.
  hand_over_deep_links(urls);
  return 0;
}

}  // namespace

// GTK's file-filter patterns are case-sensitive: each letter of the extension becomes a
// bracket of both cases ("mp3" -> "*.[mM][pP]3"), so CLIP.MP3 shows as well as clip.mp3.
// Glob characters in an extension match any one character instead of changing the pattern.
std::string extension_glob(const std::string& ext) {
  std::string pattern = "*.";
  for (char c : ext) {
    // ASCII letters only: the bytes of other UTF-8 characters are copied unchanged, which keeps
    // them whole but case-sensitive. Digits and dots are copied too, so "tar.gz" gives
    // "*.[tT][aA][rR].[gG][zZ]".
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?') {
      pattern += '?';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

GtkWindow* main_window() {
  // Null before the window is created and after it is destroyed, so callers must test it.
  return g_shell ? g_shell->window : nullptr;
}
WebKitWebView* main_web_view() {
  return g_shell ? g_shell->view : nullptr;
}

// Sends an event into the page by running a script in it. The event is lost, not queued, when
// there is no view or the view is not on an app page. The result of the script is not awaited.
// Call it on the main thread, as WebKit requires.
void deliver_to_page(const std::string& name, const Json& payload) {
  if (!g_shell || !g_shell->view || !view_on_our_page()) return;
  std::string script = event_delivery_script(g_shell->token, name, payload);
  webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// Ends the application with the given exit code; before `run_shell` has created the application it
// does nothing. Destroying the window runs `on_window_destroy` at once, so the pointers are
// already null when the loop stops.
void quit_shell(int code) {
  if (!g_shell || !g_shell->app) return;
  g_shell->exit_code = code;
  if (g_shell->window) gtk_widget_destroy(GTK_WIDGET(g_shell->window));
  g_application_quit(G_APPLICATION(g_shell->app));
}

// Runs the application and returns its exit code once it has quit. The token and the set-up
// function are stored before the loop starts, because the first command line uses them from inside
// `g_application_run`.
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
  // Borrowed from `state`, which must stay alive until the pointer is reset at the end.
  g_shell = state.get();

  // With this flag GApplication passes command lines to `on_command_line` instead of sending
  // "activate", which is how the links of later starts reach the running instance.
  GtkApplication* app = gtk_application_new(kAppId, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_shell->app = app;
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), nullptr);
#ifdef TALLOWMERE_AUTOMATION
  if (options.automation) {
    // Test hook: emit any event natively (driven over D-Bus by the end-to-end tests).
    GSimpleAction* emit = g_simple_action_new("automation-emit", G_VARIANT_TYPE("(ss)"));
    g_signal_connect(emit, "activate", G_CALLBACK(on_automation_emit), nullptr);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(emit));
    g_object_unref(emit);
  }
#endif
  // Blocks until the application quits. In a later start it only forwards the command line to the
  // running instance, so no window is built in this process.
  int status = g_application_run(G_APPLICATION(app), argc, argv);
  // A non-zero status from the application is kept; otherwise the code given to `quit_shell` is
  // used. So a run that ends with 0 after `quit_shell(1)` returns 1.
  if (status == 0) status = g_shell->exit_code;
  g_object_unref(app);
  // Null when this process never built a window, as in a later start that only forwarded its
  // arguments.
  if (g_shell->web_context) g_object_unref(g_shell->web_context);
  // Cleared before `state` is destroyed on return, so the functions that test it stop early
  // instead of reading freed memory.
  g_shell = nullptr;
  return status;
}

}  // namespace tallow::platform
