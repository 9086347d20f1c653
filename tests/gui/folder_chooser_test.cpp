// The folder chooser of the native side (`pick_folder`) as GTK runs it: the folder chosen
// comes back with every byte of its path, so a name that is not UTF-8 can travel to the
// page as its handle and be set as the recordings or the watched folder.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/desktop_services.h"
#include "platform/main_thread.h"

namespace {

// The file chooser dialog GTK shows for the native chooser (no portal runs here).
GtkWidget* open_chooser() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

TEST(FolderChooser, AnswersTheChosenFolderWithEveryByte) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  tallow::platform::mark_main_thread();
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path base = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                                     ("folder-chooser-" + std::to_string(getpid()));
  const std::filesystem::path odd = base / "Aufnahmen \xff\xfe";
  std::filesystem::create_directories(odd);

  std::atomic<bool> done{false};
  std::optional<std::string> chosen;
  std::thread asker([&] {
    chosen = tallow::platform::GtkDialogs().choose_folder();
    done = true;
    g_main_context_wakeup(nullptr);
  });
  // Looks again now and then while the dialog opens and lists the folder.
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool asked = false;
  bool answered = false;
  while (!done) {
    GtkWidget* dialog = answered ? nullptr : open_chooser();
    if (dialog) {
      if (!asked) gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), odd.c_str());
      asked = true;
      // The chooser takes a folder's selection once it has listed its parent.
      gchar* now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      const bool ready = now && odd == now;
      g_free(now);
      if (ready) {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        answered = true;
      }
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  asker.join();
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, odd.string());
  std::filesystem::remove_all(base);
}

}  // namespace
