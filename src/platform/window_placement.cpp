#include "platform/window_placement.h"

#include "platform/shell.h"
#include "shell/placement.h"

namespace tallow::platform {

void position_main_window(GtkWindow* window) {
  if (!window) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (!display || !gdk_window) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  if (!monitor) return;
  int scale = gdk_monitor_get_scale_factor(monitor);
  if (scale < 1) scale = 1;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk_window, &frame);

  MonitorArea area;
  area.x = geometry.x * scale;
  area.y = geometry.y * scale;
  area.width = geometry.width * scale;
  area.height = geometry.height * scale;
  area.scale = scale;
  WindowPosition pos = top_right_position(area, frame.width * scale);
  gtk_window_move(window, pos.x / scale, pos.y / scale);
}

namespace {

// The handler that places the window once it is mapped (0: none pending).
gulong g_place_on_map = 0;

gboolean place_when_mapped(GtkWidget* widget, GdkEvent*, gpointer) {
  g_signal_handler_disconnect(widget, g_place_on_map);
  g_place_on_map = 0;
  position_main_window(GTK_WINDOW(widget));
  return FALSE;
}

}  // namespace

void show_main_window() {
  GtkWindow* window = main_window();
  if (!window) return;
  // Placed before it is shown (an X server without a window manager maps it there), and
  // again once it is mapped: a window manager places a window it maps by its own rules
  // (often where the user last left it), and only then is its frame known.
  position_main_window(window);
  if (!gtk_widget_get_mapped(GTK_WIDGET(window)) && g_place_on_map == 0)
    g_place_on_map = g_signal_connect(window, "map-event", G_CALLBACK(place_when_mapped), nullptr);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
}

void toggle_main_window() {
  GtkWindow* window = main_window();
  if (!window) return;
  if (gtk_widget_get_visible(GTK_WIDGET(window))) {
    gtk_widget_hide(GTK_WIDGET(window));
    return;
  }
  show_main_window();
}

}  // namespace tallow::platform
