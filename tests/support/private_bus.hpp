// A connection of its own to a message bus, so that a test's matches and calls never mix
// with the application's shared connection in the same process.
#pragma once

#include <gio/gio.h>

namespace brisel::test {

// Null when the address is null or the bus cannot be reached.
inline GDBusConnection* open_private_bus(const char* address, GError** error = nullptr) {
  if (address == nullptr) return nullptr;
  return g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

}  // namespace brisel::test
