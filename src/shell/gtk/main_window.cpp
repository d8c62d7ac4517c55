#include "main_window.hpp"

#include <gdk/gdkkeysyms.h>
#include <gdk/gdkwayland.h>

#include <algorithm>

#include "app/manifest.hpp"

namespace corvanta::gtk {

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WindowHooks*>(data)->on_close();
  return TRUE;  // the window is never destroyed; the close became a hide
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* hooks = static_cast<WindowHooks*>(data);
  GdkModifierType modifiers = gtk_accelerator_get_default_mod_mask();
  if ((event->state & modifiers) != GDK_CONTROL_MASK) return FALSE;
  guint key = gdk_keyval_to_lower(event->keyval);
  if (key == GDK_KEY_w) {
    hooks->on_close();
    return TRUE;
  }
  if (key == GDK_KEY_q) {
    hooks->on_quit();
    return TRUE;
  }
  return FALSE;
}

// The PNG renderings of the application's icon in an icons/ folder, largest last; empty when
// there are none.
GList* png_icons(const std::filesystem::path& folder, const std::string& icon_name) {
  GList* icons = nullptr;
  for (int size : {32, 128, 256}) {
    std::string dimensions = std::to_string(size) + "x" + std::to_string(size);
    auto file = folder / "hicolor" / dimensions / "apps" / (icon_name + ".png");
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) {
      icons = g_list_append(icons, pixbuf);
    }
  }
  return icons;
}

void set_icon(GtkWindow* window, const std::string& icon_name,
              const std::optional<std::filesystem::path>& icon_folder) {
  // Taken from the PNG files when they are there: looked up by name, the theme's scalable SVG
  // wins, and the SVG renderer it loads costs this process about 6 MB for as long as it runs.
  if (GList* icons = icon_folder ? png_icons(*icon_folder, icon_name) : nullptr) {
    gtk_window_set_default_icon_list(icons);
    gtk_window_set_icon_list(window, icons);
    g_list_free_full(icons, g_object_unref);
    return;
  }
  if (icon_folder) {
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_folder->c_str());
  }
  gtk_window_set_default_icon_name(icon_name.c_str());
  gtk_window_set_icon_name(window, icon_name.c_str());
}

// Room for the title bar before the window manager has said how tall its frame is (X11 tells
// once the window is mapped; Wayland never does).
constexpr int kTitleBarAllowance = 48;
// Wayland tells no application where the desktop's panels are: its work area is the whole
// screen, so leave room for one panel.
constexpr int kUnseenPanelAllowance = 48;
constexpr const char* kDecorationKey = "corvanta-decoration-height";

struct WorkArea {
  GdkRectangle area{};
  bool panels_known = true;
};

std::optional<WorkArea> work_area(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkWindow* surface = gtk_widget_get_window(window);
  GdkMonitor* monitor = surface != nullptr ? gdk_display_get_monitor_at_window(display, surface)
                                           : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  WorkArea found;
  GdkRectangle screen{};
  gdk_monitor_get_geometry(monitor, &screen);
  gdk_monitor_get_workarea(monitor, &found.area);
  found.panels_known =
      !gdk_rectangle_equal(&screen, &found.area) || !GDK_IS_WAYLAND_DISPLAY(display);
  if (found.area.width <= 0 || found.area.height <= 0) return std::nullopt;
  return found;
}

int decoration_height(GtkWidget* window) {
  gpointer kept = g_object_get_data(G_OBJECT(window), kDecorationKey);
  return kept != nullptr ? GPOINTER_TO_INT(kept) - 1 : kTitleBarAllowance;
}

// Shrinks the window (never below what the page needs to lay out, and never above the size it
// asks for) so that it and its title bar fit the screen's work area; the page scrolls inside.
// A size the user chose that fits is kept.
void fit_size(GtkWidget* window) {
  auto found = work_area(window);
  if (!found) return;
  const WindowConfig& config = main_window_config();
  int room_height = found->area.height - decoration_height(window);
  if (!found->panels_known) room_height -= kUnseenPanelAllowance;
  int room_width = found->area.width;
  GdkGeometry limits{};
  limits.min_width = std::max(1, std::min(config.min_width, room_width));
  limits.min_height = std::max(1, std::min(config.min_height, room_height));
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  if (width <= room_width && height <= room_height) return;
  gtk_window_resize(GTK_WINDOW(window), std::max(limits.min_width, std::min(width, room_width)),
                    std::max(limits.min_height, std::min(height, room_height)));
}

void on_show(GtkWidget* window, gpointer) {
  fit_size(window);
}

// Once mapped on X11 the frame is known: a window the window manager placed past the work
// area's edge is moved inside it, shrunk first where it is too tall.
gboolean on_map(GtkWidget* window, GdkEvent*, gpointer) {
  GdkWindow* surface = gtk_widget_get_window(window);
  if (surface == nullptr || GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(window))) return FALSE;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(surface, &frame);
  int decoration = frame.height - gdk_window_get_height(surface);
  if (decoration < 0 || decoration > frame.height) return FALSE;
  g_object_set_data(G_OBJECT(window), kDecorationKey, GINT_TO_POINTER(decoration + 1));
  auto found = work_area(window);
  if (!found) return FALSE;
  const GdkRectangle& area = found->area;
  bool inside = frame.x >= area.x && frame.y >= area.y &&
                frame.x + frame.width <= area.x + area.width &&
                frame.y + frame.height <= area.y + area.height;
  if (inside) return FALSE;
  fit_size(window);
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  int outer_width = frame.width - gdk_window_get_width(surface) + width;
  int outer_height = decoration + height;
  int x = std::clamp(frame.x, area.x, std::max(area.x, area.x + area.width - outer_width));
  int y = std::clamp(frame.y, area.y, std::max(area.y, area.y + area.height - outer_height));
  gtk_window_move(GTK_WINDOW(window), x, y);
  return FALSE;
}

}  // namespace

GtkWidget* create_main_window(GtkApplication* app, GtkWidget* child, const std::string& icon_name,
                              const std::optional<std::filesystem::path>& icon_folder,
                              WindowHooks hooks) {
  const WindowConfig& config = main_window_config();
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), std::string(config.title).c_str());
  // Every window of the application, and its taskbar entry, carry the application's icon.
  set_icon(GTK_WINDOW(window), icon_name, icon_folder);
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  GdkGeometry limits{};
  limits.min_width = config.min_width;
  limits.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);

  auto* kept = new WindowHooks(std::move(hooks));
  g_object_set_data_full(G_OBJECT(window), "corvanta-window-hooks", kept,
                         [](gpointer p) { delete static_cast<WindowHooks*>(p); });
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), kept);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), kept);
  g_signal_connect(window, "show", G_CALLBACK(on_show), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);

  gtk_container_add(GTK_CONTAINER(window), child);
  gtk_widget_show(child);
  return window;
}

}  // namespace corvanta::gtk
