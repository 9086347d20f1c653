/*
 * Carries the core's requests for desktop actions over to GTK and GIO. Clipboard writes made off
 * the main thread, window changes and the folder dialog hand their GTK work to `run_on_main`,
 * while a URL is opened through GIO directly on the calling thread. Choosing a folder blocks its
 * caller until the dialog's response handler fills in state the two share.
 */
#include "platform/desktop_services.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>

#include "core/json.h"
#include "platform/main_thread.h"
#include "platform/shell.h"
#include "platform/shell_internal.h"

namespace tallow::platform {

Status GioUrlOpener::open(const std::string& url) {
  // `c_str()` below would end at the NUL, so a shortened URL would be opened.
  if (url.find('\0') != std::string::npos) return err("invalid URL: contains a NUL byte");
  GError* e = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &e)) {
    std::string text = e && e->message ? lossy_utf8(e->message) : "cannot open the URL";
    if (e) g_error_free(e);
    return err(text);
  }
  return {};
}

Status GtkClipboardService::write_text(const std::string& text) {
  if (text.find('\0') != std::string::npos) return err("clipboard: text contains a NUL byte");
  auto write = [text] {
    GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clip) return false;
    gtk_clipboard_set_text(clip, text.data(), static_cast<gint>(text.size()));
    // Asks the clipboard manager to keep the text after this process ends.
    gtk_clipboard_store(clip);
    return true;
  };
  if (on_main_thread()) {
    if (!write()) return err("clipboard unavailable");
    return {};
  }
  // The result of `write` is dropped here, so success off the main thread does not tell whether a
  // clipboard was there.
  run_on_main([write] { write(); });
  return {};
}

void MainWindowControl::hide_main() {
  run_on_main([] {
    if (GtkWindow* w = main_window()) gtk_widget_hide(GTK_WIDGET(w));
  });
}

void MainWindowControl::show_main() {
  run_on_main([] {
    if (GtkWindow* w = main_window()) {
      gtk_widget_show(GTK_WIDGET(w));
      gtk_window_present(w);
    }
  });
}

void MainWindowControl::restart_page() {
  // Never inside the call that asked: the page's process answers it first.
  g_idle_add(
      [](gpointer) -> gboolean {
        detail::restart_page_process();
        // Runs once; continuing the source would restart the page again and again.
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

std::optional<std::string> GtkDialogs::choose_folder() {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> path;
  };
  // Held by the waiting caller and by each copy of `finish`; the last holder frees it.
  auto shared = std::make_shared<Shared>();
  auto finish = [shared](std::optional<std::string> path) {
    std::lock_guard<std::mutex> lk(shared->m);
    shared->path = std::move(path);
    shared->done = true;
    shared->cv.notify_all();
  };
  run_on_main([finish] {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new("Choose a folder", main_window(),
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // A signal handler gets one plain pointer, so `finish` goes on the heap and the handler takes
    // ownership at the response.
    auto* cb = new std::function<void(std::optional<std::string>)>(finish);
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<std::function<void(std::optional<std::string>)>> f(
                           static_cast<std::function<void(std::optional<std::string>)>*>(data));
                       std::optional<std::string> path;
                       // Any other response leaves `path` empty, which the caller gets as no
                       // folder chosen.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         gchar* p = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                         if (p) path = std::string(p);  // its bytes: pick_folder answers a handle
                         g_free(p);
                       }
                       // Before the unref below, so the list of open panels keeps no pointer to a
                       // released dialog.
                       detail::forget_page_panel(d);
                       (*f)(path);
                       g_object_unref(d);
                     }),
                     cb);
    // Lets `cancel_page_dialogs` answer this dialog too, which also ends the wait below.
    detail::keep_page_panel(GTK_NATIVE_DIALOG(dialog));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  std::unique_lock<std::mutex> lk(shared->m);
  // The predicate covers spurious wakeups and an answer that came before the wait. On the main
  // thread this would block the loop the dialog needs.
  shared->cv.wait(lk, [&] { return shared->done; });
  return shared->path;
}

void PageEventSink::deliver(const std::string& name, const Json& payload) {
  deliver_to_page(name, payload);
}

}  // namespace tallow::platform
