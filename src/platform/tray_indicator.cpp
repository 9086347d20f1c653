/*
 * Puts a status icon with a menu on the desktop through an application indicator, and answers
 * whether a tray host is there to show it. Making the icon first writes the PNG to a cache file,
 * then creates the indicator from that path and wraps it in a tray object. Each new menu model
 * becomes a fresh GtkMenu, whose items carry their ids and pass them to the stored callback when
 * activated. The tray host query stands apart: it shares no state with the icon and blocks on the
 * session bus.
 */
#include "platform/tray_indicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <filesystem>

#include "config/app_paths.h"
#include "core/atomic_file.h"

namespace tallow::platform {

namespace {

constexpr const char* kIndicatorId = "tallowmere";

class IndicatorTray final : public TrayIcon {
 public:
  // Takes over the caller's reference to the indicator, which the destructor drops.
  IndicatorTray(AppIndicator* indicator, std::function<void(const std::string&)> on_item)
      : indicator_(indicator), on_item_(std::move(on_item)) {}
  ~IndicatorTray() override { g_object_unref(indicator_); }

  void set_menu(const std::vector<TrayItem>& items) override {
    GtkWidget* menu = gtk_menu_new();
    for (const TrayItem& it : items) {
      GtkWidget* w;
      if (it.separator) {
        w = gtk_separator_menu_item_new();
      } else {
        w = gtk_menu_item_new_with_mnemonic(menu_label_text(it.label).c_str());
        gtk_widget_set_sensitive(w, it.enabled);
        // The item owns a copy of its id, freed along with it, so the model passed in need not
        // outlive this call.
        g_object_set_data_full(G_OBJECT(w), "tray-id", g_strdup(it.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(on_activate), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    // A new widget starts with a floating reference; sinking it makes it ours, so the unref below
    // gives up exactly that one and leaves the menu to the indicator.
    g_object_ref_sink(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    g_object_unref(menu);
  }

 private:
  static void on_activate(GtkMenuItem* item, gpointer self) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tray-id"));
    // The id is copied into a temporary string for the call, so it stays valid even if the
    // callback replaces the menu that holds this item.
    if (id) static_cast<IndicatorTray*>(self)->on_item_(id);
  }

  AppIndicator* indicator_;
  std::function<void(const std::string&)> on_item_;
};

// The icon's file in the user's cache folder.
Result<std::string> write_icon(std::string_view png) {
  std::filesystem::path dir = std::filesystem::path(g_get_user_cache_dir()) / kBundleId / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err("tray icon: create " + dir.string() + ": " + ec.message());
  std::filesystem::path file = dir / "tallowmere-tray.png";
  // What a write cut short by a crash left of it.
  sweep_atomic_temp_files_once(dir, file.filename().native());
  if (auto st = write_file_atomic(file, png); !st) return err("tray icon: " + st.error());
  return file.string();
}

}  // namespace

// A tray host answers at once; a busy machine may keep it waiting a moment, and the
// answer decides whether closing hides the window or asks.
constexpr int kTrayAnswerMs = 2000;

bool tray_shown() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // Without auto-start, the question itself cannot launch a watcher and so change the answer.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kTrayAnswerMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    // No watcher on the bus is the usual "no tray"; anything else is worth a line.
    if (!g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) &&
        !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
      std::fprintf(stderr, "[shell] the tray host did not answer: %s\n", error->message);
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The property arrives wrapped in a variant, so its type is checked before reading; anything but
  // a boolean counts as no tray.
  bool shown =
      value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return shown;
}

std::string menu_label_text(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    out += c;
    // For example, "my_file" becomes "my__file", which GTK draws with one underscore.
    if (c == '_') out += '_';
  }
  return out;
}

Result<std::shared_ptr<TrayIcon>> make_tray_icon(std::string_view icon_png,
                                                 std::function<void(const std::string&)> on_item) {
  if (icon_png.empty()) return err("tray icon: the application has no window icon");
  auto file = write_icon(icon_png);
  if (!file) return err(file.error());
  AppIndicator* indicator =
      app_indicator_new(kIndicatorId, file->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return err("tray icon: the indicator could not be created");
  app_indicator_set_title(indicator, "Tallowmere");
  // A new indicator starts out passive, which hosts normally hide, so it must be made active to
  // appear.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::shared_ptr<TrayIcon>(std::make_shared<IndicatorTray>(indicator, std::move(on_item)));
}

}  // namespace tallow::platform
