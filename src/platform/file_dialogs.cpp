// The page's dialogs: the open and save panels and the alert box.
#include <cstdio>
#include <vector>

#include "core/services.h"
#include "platform/shell_internal.h"
#include "shell/file_drop.h"

namespace tallow::platform {

namespace detail {

namespace {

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

// The save panel starts with the default path's name in the first of its folders that is
// one: the default path's own (absolute paths only), the documents folder, the home folder.
void apply_default_path(GtkFileChooser* chooser, const std::string& default_path) {
  SavePanelStart start = save_panel_start(default_path);
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  const char* home = g_get_home_dir();
  for (const std::string& folder :
       save_panel_folders(start, documents ? documents : "", home ? home : "")) {
    if (!g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) continue;
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    break;
  }
  if (!start.name.empty()) gtk_file_chooser_set_current_name(chooser, start.name.c_str());
}

struct DialogJob {
  std::shared_ptr<const PageCall> call;
  bool multiple = false;
};

// The dialogs open for the page, until they answer: the panels (open, save, folder) and
// the alerts.
std::vector<GtkNativeDialog*> g_open_panels;
std::vector<GtkDialog*> g_open_alerts;

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
  forget_page_panel(dialog);
  Json value = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json list = Json::array();
    for (GSList* l = files; l; l = l->next) {
      list.push_back(path_handle(static_cast<const char*>(l->data)));
    }
    g_slist_free_full(files, g_free);
    if (job->multiple) {
      value = list;
    } else if (!list.empty()) {
      value = list[0];
    }
  }
  std::shared_ptr<const PageCall> call = job->call;
  post_to_page_queue([call, value] { answer_page(call, Answer(value)); });
  g_object_unref(dialog);
}

}  // namespace

std::string text_option(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : "";
}

bool bool_option(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

void show_file_dialog(bool save, const Json& options, std::shared_ptr<const PageCall> call) {
#ifdef TALLOWMERE_AUTOMATION
  if (answer_dialog_for_automation(save, options, call)) return;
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
    if (g_file_test(dp.c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser, dp.c_str());
  }
  if (!directory) {
    for (const auto& [name, exts] : dialog_filters(options))
      gtk_file_chooser_add_filter(chooser, file_filter(name, exts));
  }
  auto* job = new DialogJob{std::move(call), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), job);
  keep_page_panel(GTK_NATIVE_DIALOG(dialog));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_alert(const std::string& message, std::shared_ptr<const PageCall> call) {
  GtkWidget* dialog = gtk_message_dialog_new(
      main_window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", lossy_utf8(message).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Tallowmere");
  auto* holder = new std::shared_ptr<const PageCall>(std::move(call));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                     std::unique_ptr<std::shared_ptr<const PageCall>> held(
                         static_cast<std::shared_ptr<const PageCall>*>(data));
                     std::erase(g_open_alerts, d);
                     std::shared_ptr<const PageCall> call = *held;
                     post_to_page_queue([call] { answer_page(call, Answer(Json(nullptr))); });
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   holder);
  g_open_alerts.push_back(GTK_DIALOG(dialog));
  gtk_widget_show(dialog);
}

void keep_page_panel(GtkNativeDialog* dialog) {
  g_open_panels.push_back(dialog);
}

void forget_page_panel(GtkNativeDialog* dialog) {
  std::erase(g_open_panels, dialog);
}

void cancel_page_dialogs() {
  // Each answer takes its dialog out of the lists: they are walked from copies.
  std::vector<GtkNativeDialog*> panels = g_open_panels;
  for (GtkNativeDialog* panel : panels) {
    // A panel hidden by the program does not answer by itself: it answers here, as its
    // Cancel button makes it (its handler forgets and releases it).
    gtk_native_dialog_hide(panel);
    g_signal_emit_by_name(panel, "response", GTK_RESPONSE_CANCEL);
  }
  std::vector<GtkDialog*> alerts = g_open_alerts;
  for (GtkDialog* alert : alerts) gtk_dialog_response(alert, GTK_RESPONSE_CANCEL);
  if (!panels.empty() || !alerts.empty())
    std::fprintf(stderr, "[shell] dialogs of the page cancelled: %zu\n",
                 panels.size() + alerts.size());
}

}  // namespace detail

// The filter keeps GTK's floating reference: the chooser it is added to takes it.
GtkFileFilter* file_filter(const std::string& name, const std::vector<std::string>& extensions) {
  GtkFileFilter* filter = gtk_file_filter_new();
  for (const auto& ext : extensions)
    gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : extension_glob(ext).c_str());
  gtk_file_filter_set_name(filter, name.c_str());
  return filter;
}

// GTK's file-filter patterns are case-sensitive: each letter of the extension becomes a
// bracket of both cases ("mp3" -> "*.[mM][pP]3"), so CLIP.MP3 shows as well as clip.mp3.
// Glob characters in an extension match any one character instead of changing the pattern.
std::string extension_glob(const std::string& ext) {
  std::string pattern = "*.";
  for (char c : ext) {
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

}  // namespace tallow::platform
