/*
 * Runs a D-Bus service on GLib's main loop, with one Service on run's stack reaching the callbacks
 * as their user data. GLib calls on_bus before it requests the name, so a client that sees the
 * name, or a test that reads the line on_name prints, finds the object already exported. A failed
 * registration, a lost name or a signal quits the loop, and run then releases what it made.
 */
#pragma once
// What the session-bus stand-ins share: own a well-known name, serve every interface of their
// introspection data at one object path, print "ready" once the name is owned, and run until
// SIGTERM or SIGINT.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>

namespace bus_stand_in {

// The strings and vtable are borrowed from run's caller; run sets node and loop before the main
// loop can deliver a callback that reads them.
struct Service {
  const char* program;  // for messages on standard error
  const char* path;
  const GDBusInterfaceVTable* vtable;
  GDBusNodeInfo* node = nullptr;
  GMainLoop* loop = nullptr;
};

inline void on_bus(GDBusConnection* connection, const char*, gpointer data) {
  auto* service = static_cast<Service*>(data);
  for (int i = 0; service->node->interfaces[i] != nullptr; ++i) {
    GError* error = nullptr;
    // GDBus registers one interface per call and returns 0 on failure, with error set.
    if (g_dbus_connection_register_object(connection, service->path, service->node->interfaces[i],
                                          service->vtable, nullptr, nullptr, &error) == 0) {
      std::fprintf(stderr, "%s: %s\n", service->program, error->message);
      g_error_free(error);
      g_main_loop_quit(service->loop);
    }
  }
}

inline void on_name(GDBusConnection*, const char*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

inline void on_name_lost(GDBusConnection*, const char* name, gpointer data) {
  auto* service = static_cast<Service*>(data);
  std::fprintf(stderr, "%s: could not own %s\n", service->program, name);
  g_main_loop_quit(service->loop);
}

inline gboolean on_signal(gpointer data) {
  g_main_loop_quit(static_cast<Service*>(data)->loop);
  return G_SOURCE_REMOVE;
}

inline int run(const char* program, const char* name, const char* path, const char* introspection,
               const GDBusInterfaceVTable& vtable) {
  Service service{program, path, &vtable};
  service.node = g_dbus_node_info_new_for_xml(introspection, nullptr);
  service.loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, on_signal, &service);
  g_unix_signal_add(SIGINT, on_signal, &service);
  guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, name, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus,
                               on_name, on_name_lost, &service, nullptr);
  g_main_loop_run(service.loop);
  g_bus_unown_name(owner);
  g_main_loop_unref(service.loop);
  g_dbus_node_info_unref(service.node);
  return 0;
}

}  // namespace bus_stand_in
