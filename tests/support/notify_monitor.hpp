// What the session's notification server is asked to show and to take back, and what it
// says it closed: a D-Bus monitor of its own connection that reads every Notify,
// CloseNotification and GetCapabilities call, the server's answers to the Notify calls and
// its NotificationClosed signals on the session bus.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/private_bus.hpp"

namespace brisel::test {

// One Notify call as the server received it.
struct NotifyCall {
  std::string app_name;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::optional<bool> suppress_sound;
  std::optional<std::string> desktop_entry;
  // When the monitor read it: the moment the bus handed the call on to the server.
  std::chrono::steady_clock::time_point seen{};
  // The id the server answered with, once the answer went by.
  std::optional<std::uint32_t> id;
};

// A NotificationClosed signal: the id and the reason (1 expired, 2 dismissed by the user,
// 3 closed by a CloseNotification call, 4 other).
struct ClosedSignal {
  std::uint32_t id = 0;
  std::uint32_t reason = 0;
  friend bool operator==(const ClosedSignal&, const ClosedSignal&) = default;
};

// Watches the session bus for Notify calls (a D-Bus monitor of its own connection).
class NotifyMonitor {
 public:
  NotifyMonitor() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    connection_ = open_private_bus(address);
    g_free(address);
    if (connection_ == nullptr) return;
    g_dbus_connection_add_filter(connection_, &NotifyMonitor::filter, this, nullptr);
    const gchar* rules[] = {"type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
                            "type='method_call',interface='org.freedesktop.Notifications',member='CloseNotification'",
                            "type='method_call',interface='org.freedesktop.Notifications',member='GetCapabilities'",
                            "type='signal',interface='org.freedesktop.Notifications',member='NotificationClosed'",
                            "type='method_return'", nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
        "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    watching_ = reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
  }
  NotifyMonitor(const NotifyMonitor&) = delete;
  NotifyMonitor& operator=(const NotifyMonitor&) = delete;
  ~NotifyMonitor() {
    if (connection_ == nullptr) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  [[nodiscard]] bool watching() const { return watching_; }
  [[nodiscard]] std::vector<NotifyCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  [[nodiscard]] std::size_t count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  // The ids of the CloseNotification calls, in order.
  [[nodiscard]] std::vector<std::uint32_t> close_calls() const {
    std::lock_guard lock(mutex_);
    return close_calls_;
  }
  // How many times the server was asked for its capabilities.
  [[nodiscard]] int capability_calls() const {
    std::lock_guard lock(mutex_);
    return capability_calls_;
  }
  [[nodiscard]] std::vector<ClosedSignal> closed_signals() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  // Everything a monitor receives is dropped after reading: answering a call would end it.
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    const auto type = g_dbus_message_get_message_type(message);
    if (!incoming) return message;
    auto* self = static_cast<NotifyMonitor*>(data);
    GVariant* body = g_dbus_message_get_body(message);
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
      // The answer to a Notify call read earlier: it goes to the caller, under its serial.
      const std::string key = std::string(g_dbus_message_get_destination(message) != nullptr
                                              ? g_dbus_message_get_destination(message)
                                              : "") +
                              "/" + std::to_string(g_dbus_message_get_reply_serial(message));
      std::lock_guard lock(self->mutex_);
      const auto it = self->pending_.find(key);
      if (it != self->pending_.end() && body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
        guint32 id = 0;
        g_variant_get(body, "(u)", &id);
        self->calls_[it->second].id = id;
        self->pending_.erase(it);
      }
      return message;
    }
    if (type == G_DBUS_MESSAGE_TYPE_ERROR) return message;
    if (g_strcmp0(g_dbus_message_get_member(message), "GetCapabilities") == 0) {
      std::lock_guard lock(self->mutex_);
      ++self->capability_calls_;
    } else if (g_strcmp0(g_dbus_message_get_member(message), "CloseNotification") == 0 && body != nullptr &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
      guint32 id = 0;
      g_variant_get(body, "(u)", &id);
      std::lock_guard lock(self->mutex_);
      self->close_calls_.push_back(id);
    } else if (g_strcmp0(g_dbus_message_get_member(message), "NotificationClosed") == 0 && body != nullptr &&
               g_variant_is_of_type(body, G_VARIANT_TYPE("(uu)"))) {
      ClosedSignal closed;
      g_variant_get(body, "(uu)", &closed.id, &closed.reason);
      std::lock_guard lock(self->mutex_);
      self->closed_.push_back(closed);
    }
    if (g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0 && body != nullptr &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(susssasa{sv}i)"))) {
      NotifyCall call;
      call.seen = std::chrono::steady_clock::now();
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *text = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      g_variant_get(body, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &text, &actions, &hints, &timeout);
      call.app_name = app;
      call.summary = summary;
      call.body = text;
      const gchar* action = nullptr;
      while (g_variant_iter_loop(actions, "&s", &action)) call.actions.emplace_back(action);
      g_variant_iter_free(actions);
      gboolean suppress = FALSE;
      if (g_variant_lookup(hints, "suppress-sound", "b", &suppress)) call.suppress_sound = suppress != FALSE;
      const gchar* entry = nullptr;
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) call.desktop_entry = entry;
      g_variant_unref(hints);
      std::lock_guard lock(self->mutex_);
      const std::string key = std::string(g_dbus_message_get_sender(message) != nullptr
                                              ? g_dbus_message_get_sender(message)
                                              : "") +
                              "/" + std::to_string(g_dbus_message_get_serial(message));
      self->pending_[key] = self->calls_.size();
      self->calls_.push_back(std::move(call));
    }
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* connection_ = nullptr;
  bool watching_ = false;
  mutable std::mutex mutex_;
  std::vector<NotifyCall> calls_;
  std::map<std::string, std::size_t> pending_;  // "sender/serial" of a Notify call -> its entry
  std::vector<std::uint32_t> close_calls_;
  std::vector<ClosedSignal> closed_;
  int capability_calls_ = 0;
};

}  // namespace brisel::test
