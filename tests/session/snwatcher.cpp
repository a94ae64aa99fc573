// A minimal StatusNotifierWatcher for the test session: Debian packages none that runs
// headless. It records registered items and hosts and reports a host as present, which is
// all a status-notifier item needs to show itself.
//
//   snwatcher [--first-item=answered|unanswered|refused]
//
// A watcher that is busy, or still starting its host, may leave the first item's
// registration unanswered or refuse it: `--first-item` plays that; later ones are taken.
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// GDBus checks incoming calls against this XML before the handlers below run, so a method or
// property they serve must be declared here with matching types.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// Kept in order of registration until exit; an item that registers twice is listed twice.
std::vector<std::string> g_items;
GMainLoop* g_loop = nullptr;
enum class First { Answered, Unanswered, Refused };
First g_first = First::Answered;
// Set by the first item registration in every mode, so at most one registration gets the special
// treatment.
bool g_first_seen = false;

// Both declared methods take a single string, so the argument can be unpacked before the method
// name is looked at.
void on_method(GDBusConnection* connection, const gchar* sender, const gchar* /*path*/, const gchar* /*iface*/,
               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer /*data*/) {
  const gchar* arg = nullptr;
  // "&s" borrows the string from `parameters`, which is why it is copied into a std::string before
  // being stored.
  g_variant_get(parameters, "(&s)", &arg);
  // The name is tested first so that a host's registration does not use up the first turn. With
  // "refused", item call one gets the error; call two finds the flag true and is taken below.
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0 && !std::exchange(g_first_seen, true) &&
      g_first != First::Answered) {
    std::printf("first item left %s\n", g_first == First::Refused ? "refused" : "unanswered");
    std::fflush(stdout);
    if (g_first == First::Refused) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "not ready");
    } else {
      g_object_ref(invocation);  // never answered
    }
    // Leaves before the item is stored or announced, so it stays out of the property until it
    // registers again.
    return;
  }
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    // An item may register with its object path only; the bus name is then the sender's.
    std::string item = (arg != nullptr && arg[0] == '/') ? std::string(sender) + arg : std::string(arg);
    // From sender ":1.5", "/Item" becomes ":1.5/Item", while "org.example.Item" is stored
    // unchanged.
    g_items.push_back(item);
    // Sent to every listener (no destination), and after the push, so one that reads the property
    // in response finds the item there.
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
    std::printf("item %s\n", item.c_str());
    std::fflush(stdout);
  }
  // A host's registration comes straight here: nothing is stored for it, as the property below
  // reports a host regardless.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError**, gpointer) {
  if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder builder;
    // The explicit type lets an empty list still end as a valid "as".
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& item : g_items) g_variant_builder_add(&builder, "s", item.c_str());
    return g_variant_builder_end(&builder);
  }
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return nullptr;
}

const GDBusInterfaceVTable kVTable = {on_method, on_get_property, nullptr, {}};

// Runs once the bus is connected but before the name is requested, so the object is in place when
// clients see the name.
void on_bus(GDBusConnection* connection, const gchar*, gpointer) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0], &kVTable, nullptr,
                                    nullptr, nullptr);
  // The registration holds its own reference to the interface description.
  g_dbus_node_info_unref(info);
}

// Also called when the bus cannot be reached at all.
void on_lost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "snwatcher: could not own org.kde.StatusNotifierWatcher\n");
  g_main_loop_quit(g_loop);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--first-item=unanswered") {
      g_first = First::Unanswered;
    } else if (arg == "--first-item=refused") {
      g_first = First::Refused;
    } else if (arg != "--first-item=answered") {
      std::fprintf(stderr, "usage: snwatcher [--first-item=answered|unanswered|refused]\n");
      return 2;
    }
  }
  // Must exist before the callbacks below can run, as they quit it.
  g_loop = g_main_loop_new(nullptr, FALSE);
  // GLib runs this from the main loop, not in signal context, so quitting the loop here is
  // allowed.
  g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean { g_main_loop_quit(g_loop); return G_SOURCE_REMOVE; }, nullptr);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, nullptr,
                 on_lost, nullptr, nullptr);
  g_main_loop_run(g_loop);
  g_main_loop_unref(g_loop);
  return 0;
}
