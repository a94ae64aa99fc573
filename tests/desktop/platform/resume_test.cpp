// Waking from sleep: logind's PrepareForSleep(false) on the system bus becomes a Resumed
// run event. The test brings its own bus and plays logind on it.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>

#include "gtk_harness.hpp"
#include "private_bus.hpp"

namespace brisel::test {
namespace {

TEST(Resume, PrepareForSleepFalseFromLogindIsAResumedEvent) {
  BRISEL_REQUIRE_TEST_SESSION();
  PrivateBus bus(temp_dir("system-bus") / "bus");
  const std::string address = bus.address();
  ASSERT_FALSE(address.empty());
  // The backend connects to the system bus when it starts; no other thread runs yet.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

  auto recorder = std::make_shared<Recorder>();
  auto options = recording_options(recorder, "resume");
  options.watch_sleep = true;
  std::atomic<int> resumed{0};
  run_gtk_app(
      recording_builder(recorder, "resume"), options,
      [&](const platform::AppHandle&) {
        GError* error = nullptr;
        GDBusConnection* logind = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        ASSERT_NE(logind, nullptr) << (error ? error->message : "");
        GVariant* owned = g_dbus_connection_call_sync(
            logind, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        ASSERT_NE(owned, nullptr) << (error ? error->message : "");
        g_variant_unref(owned);
        auto emit = [&](gboolean going_to_sleep) {
          g_dbus_connection_emit_signal(logind, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                        "PrepareForSleep", g_variant_new("(b)", going_to_sleep), nullptr);
          g_dbus_connection_flush_sync(logind, nullptr, nullptr);
        };
        // The backend subscribes once its bus connection is up: repeat until heard.
        emit(TRUE);
        const bool heard = wait_for([&] {
          emit(FALSE);
          return resumed.load() > 0;
        }, 10s);
        EXPECT_TRUE(heard);
        g_object_unref(logind);
      },
      [&](const platform::AppHandle&, const platform::RunEvent& event, platform::RunEventControl&) {
        if (std::holds_alternative<platform::Resumed>(event)) ++resumed;
      });
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace brisel::test
