// The product on a desktop without a status-bar host (a session bus with no watcher on it):
// nothing could bring a hidden window back, so Ctrl+Q in the window quits, and closing the
// window quits too rather than leaving a process with no window and no icon.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>

#include "../platform/private_bus.hpp"
#include "../shell/product_harness.hpp"
#include "auth/secure_store.hpp"
#include "notifications/plain_notifier.hpp"
#include "platform/gtk/gtk_tray.hpp"
#include "shell/run_events.hpp"

namespace brisel::test {
namespace {

// The product's main window among the toplevels; main thread.
GtkWindow* main_window() {
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    auto* window = GTK_WINDOW(l->data);
    if (GTK_IS_APPLICATION_WINDOW(window) && gtk_window_get_title(window) != nullptr &&
        std::string_view(gtk_window_get_title(window)) == "Brisel Work")
      found = window;
  }
  g_list_free(toplevels);
  return found;
}

// Ctrl+Q pressed in the window, through GTK's own event dispatch (the path a key from the
// display server takes once it has reached the application).
void press_ctrl_q(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gdk_window_get_display(surface);
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(surface));
  event->key.send_event = FALSE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.state = GDK_CONTROL_MASK;
  event->key.keyval = GDK_KEY_q;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_q, &keys, &count) && count > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

platform::AppBuilder product_without_host(const std::string& name) {
  shell::ShellOptions options;
  options.make_store = [] { return std::make_unique<auth::MemorySecureStore>(); };
  options.make_notifier = [] { return std::make_shared<notifications::RecordingNotifier>(); };
  options.make_tray = platform::gtk::make_status_tray;
  return product(name, name, std::move(options));
}

// Runs the product on a bus without a watcher; `act` runs on the main thread with the main
// window once it shows. The application must end by itself, in order.
void quits_by_itself(const std::string& name, const std::function<void(GtkWindow*)>& act) {
  PrivateBus bus(temp_dir(name) / "bus");
  const std::string address = bus.address();
  ASSERT_FALSE(address.empty());
  const std::string session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  std::atomic<bool> exit_requested{false};
  run_gtk_app(
      product_without_host(name), product_gtk_options(name),
      [&](const platform::AppHandle& app) {
        ASSERT_TRUE(wait_for([&] { return has_event(app, "tray.unavailable reason=no_status_notifier_host"); }));
        ASSERT_TRUE(wait_for([&] {
          auto main = app.window("main");
          return main && main->is_visible();
        }));
        app.post_main([act] {
          if (auto* window = main_window()) act(window);
        });
        EXPECT_TRUE(wait_for([&] { return exit_requested.load(); }, 20s)) << "still running";
      },
      [&](const platform::AppHandle& app, const platform::RunEvent& event, platform::RunEventControl& control) {
        if (const auto* exit = std::get_if<platform::ExitRequested>(&event); exit && exit->code == 0)
          exit_requested = true;
        shell::handle_run_event(app, event, control);
      });
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1);
}

TEST(NoStatusBarHost, CtrlQInTheWindowQuits) {
  BRISEL_REQUIRE_TEST_SESSION();
  quits_by_itself("no-host-ctrl-q", press_ctrl_q);
}

TEST(NoStatusBarHost, ClosingTheWindowQuitsRatherThanHidingIt) {
  BRISEL_REQUIRE_TEST_SESSION();
  // As the window manager's close button asks it.
  quits_by_itself("no-host-close", [](GtkWindow* window) { gtk_window_close(window); });
}

}  // namespace
}  // namespace brisel::test
