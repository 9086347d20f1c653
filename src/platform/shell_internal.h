// What the files of the desktop shell share: its state while it runs, the page's calls
// that answers go back to, and the handlers that one file connects for another.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/command_table.h"
#include "core/json.h"
#include "platform/main_thread.h"
#include "platform/shell.h"
#include "shell/waiting_answers.h"

namespace tallow::platform::detail {

// The page's recovery after its web process ended (page_recovery.cpp).
struct PageRecovery {
  GtkStack* stack = nullptr;  // the page, and the window's own message when it stopped
  GtkWidget* stopped = nullptr;
  GtkLabel* stopped_detail = nullptr;
  GtkWidget* reload_button = nullptr;
  // When the page was last loaded again after an end (monotonic), none before the first.
  std::optional<std::chrono::milliseconds> last_reload;
  std::string reason;       // why the process ended last, as the log names it
  bool restarting = false;  // the program is ending the process to load the page anew
};

struct ShellState {
  AppContext context;
  ShellOptions options;
  SetupFn setup;
  std::string token;
  GtkApplication* app = nullptr;
  WebKitWebContext* web_context = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool started = false;
  bool quitting = false;  // the program's own close: a web process that ends is not recovered
  int exit_code = 0;
  // The last press of a mouse button on the web view, for window drags.
  struct Press {
    guint button = 0;
    gint root_x = 0, root_y = 0;
    guint32 time = 0;
    bool valid = false;
  } press;
  // File drops: the URI list received for the drag in progress, and the drag that was
  // dropped but whose data has not arrived yet.
  std::map<GdkDragContext*, std::vector<std::string>> drag_uris;
  GdkDragContext* drop_pending = nullptr;
  // Drags that left the view, whose files are forgotten unless they come back first.
  std::set<GdkDragContext*> drags_left;
  // The document shown in the view: counted up each time another one replaces it (or its
  // web process ends), so what was meant for the one before is known to be for nobody.
  uint64_t page = 0;
  // That document's messages came through our module in its web process, which then carries
  // what goes to the document as well (page_bridge.cpp).
  bool page_module = false;
  // Long answers waiting for the page to fetch them, by name, for the page they came for
  // (page_bridge.cpp).
  WaitingAnswers<uint64_t, std::shared_ptr<const std::string>> fetched_answers;
  PageRecovery recovery;
};

// The running shell; null before `run_shell` and after it returns.
extern ShellState* g_shell;

// True when the view shows a page of our own scheme and host (app_window.cpp).
bool view_on_our_page();

// ---- the application scheme (app_scheme.cpp) ------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer);

// ---- the page bridge (page_bridge.cpp) ----------------------------------------------------

// A call of the page, which its answer goes back to by id (page_bridge.cpp). It holds no
// object of the web engine: the message's script context and reply are left when its
// handler returns (see shell/bridge.h).
struct PageCall {
  std::string id;     // the page script's id of the call
  uint64_t page = 0;  // the document that sent the message (`ShellState::page`)
};

// Delivers an event to the page's listeners (main thread, page-queue drain), in its place
// among the answers that leave the queue.
void deliver_event(const std::string& name, const Json& payload);

// Answers the page's call (main thread, page-queue drain): its envelope goes to the document
// that made the call, and to nobody when that document is gone.
void answer_page(const std::shared_ptr<const PageCall>& call, Reply reply);

// The long answer waiting at `path` of the application's scheme, taken out (it is fetched
// once); null when there is none.
std::shared_ptr<const std::string> take_fetched_answer(std::string_view path);

// The module in the web process tells that the page took a long answer in memory.
gboolean on_page_message(WebKitWebView*, WebKitUserMessage* message, gpointer);

// Another document replaced the page, or the page's web process ended: the long answers
// kept for the page before are dropped, and those still to come for it are not kept.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer);
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* raw_reply, gpointer);

// Records the last press of a mouse button, for window drags.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer);

// ---- recovery of the page (page_recovery.cpp) ------------------------------------------------

// Puts the view in the holder that also shows the window's message when the page stopped.
GtkWidget* hold_page(GtkWidget* view);

// The page's web process ended (after its answers were dropped): reload it, or show why
// not; nothing when the program ended it, unless it did so to restart the page.
void on_page_process_ended(WebKitWebProcessTerminationReason reason);

// Ends the page's web process and loads the page in a new one (the page's Ctrl+R): a
// reload within one process leaves the engine's memory of every document before it.
void restart_page_process();

// ---- dialogs (file_dialogs.cpp) -------------------------------------------------------------

// A text or true boolean option of the page's dialog options ("" / false otherwise).
std::string text_option(const Json& options, const char* key);
bool bool_option(const Json& options, const char* key);

// The open or save panel; its answer goes to the page's `call`.
void show_file_dialog(bool save, const Json& options, std::shared_ptr<const PageCall> call);

// The page's alert as a native message box, answered (null) when it closes.
void show_alert(const std::string& message, std::shared_ptr<const PageCall> call);

// A panel (open, save, folder) shown for the page, until its answer (which forgets it).
void keep_page_panel(GtkNativeDialog* dialog);
void forget_page_panel(GtkNativeDialog* dialog);

// Closes every dialog the page opened, each answered as by its Cancel button (the answer
// reaches nobody when the page has gone).
void cancel_page_dialogs();

// ---- navigation (navigation.cpp) -------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer);
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);

// ---- file drops (drops.cpp) --------------------------------------------------------------------

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                           guint, guint, gpointer);
gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer);
// A drag that leaves the view without a drop: its files are forgotten.
void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer);
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer);

// ---- automation (automation.cpp, automation builds only) ---------------------------------------

#ifdef TALLOWMERE_AUTOMATION
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer);
void on_automation_emit(GSimpleAction*, GVariant* parameter, gpointer);
// Test hook of the crash reports: an invalid memory access on the main thread.
void on_automation_crash(GSimpleAction*, GVariant*, gpointer);
// Test hook of closing the window: asks to close it as the window manager's button does.
void on_automation_close_window(GSimpleAction*, GVariant*, gpointer);
// Under --automation, a test may answer the file dialogs without a window:
// TALLOWMERE_AUTOMATION_SAVE_DIR makes the save dialog pick that folder joined with the
// dialog's default file name; TALLOWMERE_AUTOMATION_OPEN_PATH is what the open dialog picks
// (a path, or the file URI of a name that is not valid UTF-8).
bool answer_dialog_for_automation(bool save, const Json& options,
                                  const std::shared_ptr<const PageCall>& call);
// Test hook of the dialogs: answers every dialog of ours that is open (the open and save
// panels, the folder chooser, the alert) as its Cancel button does.
void on_automation_cancel_dialogs(GSimpleAction*, GVariant*, gpointer);
// Test hook of the window's own widgets: writes "[automation] window text: ..." with the
// texts of the labels and buttons shown in the window outside the web view.
void on_automation_window_text(GSimpleAction*, GVariant*, gpointer);
// Test hook: clicks the button shown in the window (outside the web view) with this label.
void on_automation_press_button(GSimpleAction*, GVariant* parameter, gpointer);
// Benchmark aid: with TALLOWMERE_STALL_PROBE_MS set, a timer on the main loop measures how
// late it runs and writes "[automation] main thread late {ms} ms" to standard error for
// every lateness of at least that many milliseconds (the longest stall of the window's
// thread, as the benchmarks report it).
void start_stall_probe();
#endif

}  // namespace tallow::platform::detail
