#pragma once

namespace corvanta::gtk {

// GNOME keeps its light or dark style in org.gnome.desktop.interface color-scheme, which GTK 3
// does not read: neither the title bar nor WebKit (whose prefers-color-scheme follows GTK's
// dark preference) would turn dark. This follows the key, live, into GTK's preference. Where
// the key does not exist nothing changes. Main thread, once.
void follow_desktop_color_scheme();

}  // namespace corvanta::gtk
