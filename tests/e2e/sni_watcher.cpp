// Stands in for a desktop panel's org.kde.StatusNotifierWatcher on the session bus, so that the
// application's status item registers as it would with a real panel. Prints "ready" once the
// name is owned and "registered <sender> <item>" for every item, one line each.
#include <cstdio>
#include <string>
#include <vector>

#include "bus_stand_in.hpp"

namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

constexpr const char* kPath = "/StatusNotifierWatcher";
constexpr const char* kInterface = "org.kde.StatusNotifierWatcher";

std::vector<std::string> items;

void on_call(GDBusConnection* connection, const char* sender, const char*, const char*,
             const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
             gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const char* given = nullptr;
    g_variant_get(parameters, "(&s)", &given);
    // Items name either their bus name or their object path (then the sender is the bus name).
    std::string item = given[0] == '/' ? std::string(sender) + given : std::string(given);
    items.push_back(item);
    std::printf("registered %s %s\n", sender, given);
    std::fflush(stdout);
    g_dbus_connection_emit_signal(connection, nullptr, kPath, kInterface,
                                  "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item.c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property,
                 GError**, gpointer) {
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
    return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const std::string& item : items) g_variant_builder_add(&builder, "s", item.c_str());
  return g_variant_builder_end(&builder);
}

const GDBusInterfaceVTable kVtable = {on_call, on_get, nullptr, {}};

}  // namespace

int main() {
  return bus_stand_in::run("sni_watcher", kInterface, kPath, kIntrospection, kVtable);
}
