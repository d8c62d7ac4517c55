#include "color_scheme.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>

namespace corvanta::gtk {

namespace {

constexpr const char* kSchema = "org.gnome.desktop.interface";
constexpr const char* kKey = "color-scheme";

// What GTK preferred before the key was followed (a settings file, another desktop's daemon),
// kept for when the key says "default" again.
gboolean preferred_before = FALSE;

void apply(GSettings* settings, const char*, gpointer) {
  gchar* scheme = g_settings_get_string(settings, kKey);
  gboolean dark = std::strcmp(scheme, "prefer-dark") == 0 ||
                  (std::strcmp(scheme, "default") == 0 && preferred_before);
  g_free(scheme);
  GtkSettings* gtk = gtk_settings_get_default();
  if (gtk == nullptr) return;
  gboolean now = FALSE;
  g_object_get(gtk, "gtk-application-prefer-dark-theme", &now, nullptr);
  if (now != dark) g_object_set(gtk, "gtk-application-prefer-dark-theme", dark, nullptr);
}

}  // namespace

void follow_desktop_color_scheme() {
  static GSettings* settings = nullptr;  // followed for the life of the process
  if (settings != nullptr) return;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  if (schema == nullptr) return;
  bool known = g_settings_schema_has_key(schema, kKey);
  g_settings_schema_unref(schema);
  if (!known) return;
  if (GtkSettings* gtk = gtk_settings_get_default()) {
    g_object_get(gtk, "gtk-application-prefer-dark-theme", &preferred_before, nullptr);
  }
  settings = g_settings_new(kSchema);
  g_signal_connect(settings, "changed::color-scheme", G_CALLBACK(apply), nullptr);
  apply(settings, kKey, nullptr);
}

}  // namespace corvanta::gtk
