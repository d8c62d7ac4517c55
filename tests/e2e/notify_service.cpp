// Stands in for the desktop's notification service (org.freedesktop.Notifications) on the
// session bus and records what it is asked, one JSON line on standard output per call:
//   {"call":"Notify","id":1,"replaces":0,"app":"…","summary":"…","body":"…","actions":[…],
//    "desktopEntry":"…"}
//   {"call":"CloseNotification","id":1}
// Prints "ready" once the name is owned. A test clicks a notification through the extra method
// com.corvanta.TestNotifications.Invoke(id, action), which emits ActionInvoked as a user's click
// does.
#include <cstdio>
#include <string>

#include "bus_stand_in.hpp"

namespace {

// GDBus checks incoming arguments against these signatures before on_call runs, which is why the
// handlers unpack with g_variant_get unchecked. A type changed here must change in the matching
// format string too.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="com.corvanta.TestNotifications">
    <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Shared by all callers and incremented before use, so the first id is 1 and 0 stays free to mean
// "replaces nothing".
guint32 last_id = 0;

std::string json_string(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      // An escape is six characters and the terminator, seven bytes in all.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Standard output is fully buffered on a pipe, so without the flush a waiting test would not see
// the line.
void record(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A null destination broadcasts the signal. kName serves as the interface name here, and the
// floating parameters are consumed by the call.
void emit(GDBusConnection* connection, const char* signal, GVariant* parameters) {
  g_dbus_connection_emit_signal(connection, nullptr, kPath, kName, signal, parameters, nullptr);
}

void on_notify(GVariant* parameters, GDBusMethodInvocation* invocation) {
  const char *app, *icon, *summary, *body;
  guint32 replaces;
  GVariantIter* actions;
  GVariant* hints;
  gint32 timeout;
  // The & formats borrow strings from parameters, while actions and hints are owned here and
  // released below. The invocation keeps parameters alive, so the reply, which gives the
  // invocation up, comes last.
  g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                &actions, &hints, &timeout);
  // With last_id at 4, a replaces of 0 yields 5, while a replaces of 2 yields 2 and leaves the
  // counter alone.
  guint32 id = replaces != 0 ? replaces : ++last_id;
  std::string line = "{\"call\":\"Notify\",\"id\":" + std::to_string(id) +
                     ",\"replaces\":" + std::to_string(replaces) + ",\"app\":" + json_string(app) +
                     ",\"icon\":" + json_string(icon) + ",\"summary\":" + json_string(summary) +
                     ",\"body\":" + json_string(body) + ",\"actions\":[";
  const char* action;
  bool first = true;
  while (g_variant_iter_next(actions, "&s", &action)) {
    line += (first ? "" : ",") + json_string(action);
    first = false;
  }
  line += "]";
  const char* entry = nullptr;
  // The lookup succeeds only for a hint that is present and a string; otherwise the field is left
  // out. entry points into hints, so it is copied into line before the unref.
  if (g_variant_lookup(hints, "desktop-entry", "&s", &entry))
    line += ",\"desktopEntry\":" + json_string(entry);
  record(line + "}");
  g_variant_iter_free(actions);
  g_variant_unref(hints);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
}

// Serves both interfaces and picks by method name alone, so names must stay distinct across them.
// Each branch has to answer the invocation exactly once, or the caller waits until its timeout.
void on_call(GDBusConnection* connection, const char*, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Notify") == 0) {
    on_notify(parameters, invocation);
  } else if (g_strcmp0(method, "CloseNotification") == 0) {
    guint32 id;
    g_variant_get(parameters, "(u)", &id);
    record("{\"call\":\"CloseNotification\",\"id\":" + std::to_string(id) + "}");
    emit(connection, "NotificationClosed", g_variant_new("(uu)", id, 3u));  // closed by call
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    const char* capabilities[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "corvanta-notify-service", "Corvanta", "1", "1.2"));
  } else if (g_strcmp0(method, "Invoke") == 0) {
    guint32 id;
    const char* action;
    g_variant_get(parameters, "(u&s)", &id, &action);
    // The click goes out before the close, so a client that drops its handler on
    // NotificationClosed still receives the action.
    emit(connection, "ActionInvoked", g_variant_new("(us)", id, action));
    emit(connection, "NotificationClosed", g_variant_new("(uu)", id, 2u));  // dismissed by user
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

// The property handlers are null because the introspection data declares no properties.
const GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {}};

}  // namespace

int main() {
  return bus_stand_in::run("notify_service", kName, kPath, kIntrospection, kVtable);
}
