#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvanta::gtk {

struct WindowHooks {
  std::function<void()> on_close;  // the close button and Ctrl+W
  std::function<void()> on_quit;   // Ctrl+Q
};

// The one window, created hidden, with the title, size and limits of the application's
// description and `child` as its content. Its icon is the application's: the PNG renderings in
// `icon_folder` (an icons/ folder beside the resource folder, when there is one), else
// `icon_name` looked up in the icon theme.
GtkWidget* create_main_window(GtkApplication* app, GtkWidget* child, const std::string& icon_name,
                              const std::optional<std::filesystem::path>& icon_folder,
                              WindowHooks hooks);

}  // namespace corvanta::gtk
