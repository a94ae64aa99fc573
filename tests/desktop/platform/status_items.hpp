// The status-bar host's side of the test session: which items registered with the
// StatusNotifierWatcher, their menus as exported over com.canonical.dbusmenu, and clicks sent
// to menu items as a host sends them. Uses a connection of its own, as a host would.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/private_bus.hpp"

namespace brisel::test {

// One exported menu entry.
struct DbusMenuNode {
  int id = 0;
  std::string label;
  std::string type;         // "separator", or empty for a standard item
  std::string toggle_type;  // "checkmark" for check items
  int toggle_state = -1;
  bool enabled = true;
  std::vector<DbusMenuNode> children;
};

class StatusItems {
 public:
  // The session bus of the environment (DBUS_SESSION_BUS_ADDRESS).
  StatusItems() { bus_ = test::open_private_bus(std::getenv("DBUS_SESSION_BUS_ADDRESS")); }
  StatusItems(const StatusItems&) = delete;
  StatusItems& operator=(const StatusItems&) = delete;
  ~StatusItems() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  // Why the last call that failed did, as "interface.method: message".
  [[nodiscard]] std::string last_error() const {
    std::lock_guard lock(error_mutex_);
    return last_error_;
  }

  // Whether a StatusNotifierWatcher is on the bus, as a host would find it.
  [[nodiscard]] bool watcher_present() const {
    if (bus_ == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
  }

  // The item that the connection with this unique name registered, as "name/path".
  [[nodiscard]] std::optional<std::string> registered_by(const std::string& unique_name) const {
    GVariant* items = property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                               "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
    if (items == nullptr) return std::nullopt;
    std::optional<std::string> found;
    GVariantIter iter;
    g_variant_iter_init(&iter, items);
    const gchar* item = nullptr;
    while (g_variant_iter_next(&iter, "&s", &item))
      if (std::string(item).starts_with(unique_name + "/")) found = item;
    g_variant_unref(items);
    return found;
  }

  // Every registered item, as "name/path".
  [[nodiscard]] std::vector<std::string> items() const {
    std::vector<std::string> out;
    GVariant* items = property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                               "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
    if (items == nullptr) return out;
    GVariantIter iter;
    g_variant_iter_init(&iter, items);
    const gchar* item = nullptr;
    while (g_variant_iter_next(&iter, "&s", &item)) out.emplace_back(item);
    g_variant_unref(items);
    return out;
  }

  // The process that owns the item's bus name; none when the bus does not say.
  [[nodiscard]] std::optional<unsigned> process_of(const std::string& item) const {
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", split(item).first.c_str()));
    if (reply == nullptr) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid;
  }

  // The object path of the item's menu.
  [[nodiscard]] std::optional<std::string> menu_path(const std::string& item) const {
    const auto [name, path] = split(item);
    GVariant* menu = property(name, path, "org.kde.StatusNotifierItem", "Menu");
    if (menu == nullptr) return std::nullopt;
    std::string text = g_variant_get_string(menu, nullptr);
    g_variant_unref(menu);
    return text;
  }

  // The top-level entries of the menu (their submenus below them); none when the call fails.
  [[nodiscard]] std::optional<std::vector<DbusMenuNode>> layout(const std::string& item) const {
    const auto menu = menu_path(item);
    if (!menu) return std::nullopt;
    GVariant* reply = call(split(item).first, *menu, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (reply == nullptr) return std::nullopt;
    GVariant* root = g_variant_get_child_value(reply, 1);
    DbusMenuNode top = node(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return top.children;
  }

  // A click on the entry as a host sends it.
  bool click(const std::string& item, int id) const {
    const auto menu = menu_path(item);
    if (!menu) return false;
    GVariant* reply = call(split(item).first, *menu, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0U));
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  // The id of the first entry with this label, submenus included.
  [[nodiscard]] static std::optional<int> id_of(const std::vector<DbusMenuNode>& entries, const std::string& label) {
    for (const auto& e : entries) {
      if (e.label == label) return e.id;
      if (auto inner = id_of(e.children, label)) return inner;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex error_mutex_;
  mutable std::string last_error_;

  static std::pair<std::string, std::string> split(const std::string& item) {
    const auto slash = item.find('/');
    return {item.substr(0, slash), slash == std::string::npos ? "/StatusNotifierItem" : item.substr(slash)};
  }

  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* args) const {
    if (bus_ == nullptr) {
      g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    GError* error = nullptr;
    // A busy machine's application may take seconds to answer (2 s passed at load 50 on 8
    // cores during a burst of notifications): only one that hangs reaches this limit.
    GVariant* reply = g_dbus_connection_call_sync(bus_, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 20'000, nullptr, &error);
    if (error != nullptr) {
      std::lock_guard lock(error_mutex_);
      last_error_ = std::string(iface) + "." + method + ": " + error->message;
      g_error_free(error);
    }
    return reply;
  }

  GVariant* property(const std::string& dest, const std::string& path, const char* iface, const char* name) const {
    GVariant* reply = call(dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
    if (reply == nullptr) return nullptr;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    g_variant_unref(reply);
    return boxed;
  }

  // (ia{sv}av): id, properties, children.
  static DbusMenuNode node(GVariant* value) {
    DbusMenuNode n;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(value, "(i@a{sv}@av)", &n.id, &props, &children);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) n.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) n.type = text;
    if (g_variant_lookup(props, "toggle-type", "&s", &text)) n.toggle_type = text;
    gint32 state = 0;
    if (g_variant_lookup(props, "toggle-state", "i", &state)) n.toggle_state = state;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) n.enabled = enabled != FALSE;
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    while ((child = g_variant_iter_next_value(&iter)) != nullptr) {
      GVariant* inner = g_variant_get_variant(child);
      n.children.push_back(node(inner));
      g_variant_unref(inner);
      g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return n;
  }

  GDBusConnection* bus_ = nullptr;
};

// The unique bus name of this process's shared session connection (the application's).
inline std::string own_unique_name() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return {};
  std::string name = g_dbus_connection_get_unique_name(bus);
  g_object_unref(bus);
  return name;
}

}  // namespace brisel::test
