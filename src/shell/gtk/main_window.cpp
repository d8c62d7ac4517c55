#include "main_window.hpp"

#include <gdk/gdkkeysyms.h>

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

  gtk_container_add(GTK_CONTAINER(window), child);
  gtk_widget_show(child);
  return window;
}

}  // namespace corvanta::gtk
