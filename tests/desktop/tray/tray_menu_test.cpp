// The product's status-bar menu on the GTK backend against the local service, read and
// clicked over D-Bus as a status-bar host does: it follows the service's desktop state,
// takes the host's clicks, and a desktop without a host neither stops the application nor
// keeps the icon away once a host comes.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../platform/private_bus.hpp"
#include "../platform/status_items.hpp"
#include "../shell/product_harness.hpp"
#include "auth/manager.hpp"
#include "auth/secure_store.hpp"
#include "notifications/plain_notifier.hpp"
#include "platform/gtk/gtk_tray.hpp"
#include "shell/deep_links.hpp"
#include "shell/run_events.hpp"

namespace brisel::test {
namespace {

// The product with the desktop's status-bar icon, an empty keychain in memory and its
// plain notifications kept.
platform::AppBuilder product_with_tray(const std::string& name) {
  shell::ShellOptions options;
  options.make_store = [] { return std::make_unique<auth::MemorySecureStore>(); };
  options.make_notifier = [] { return std::make_shared<notifications::RecordingNotifier>(); };
  options.make_tray = platform::gtk::make_status_tray;
  return product(name, name, std::move(options));
}

// "label|on/off" per entry, "|checked"/"|unchecked" for check items, "---" for separators.
std::vector<std::string> rendered(const std::vector<DbusMenuNode>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (e.type == "separator") {
      out.emplace_back("---");
      continue;
    }
    std::string line = e.label + (e.enabled ? "|on" : "|off");
    if (e.toggle_type == "checkmark") line += e.toggle_state == 1 ? "|checked" : "|unchecked";
    out.push_back(line);
    for (const auto& child : e.children) out.push_back("  " + child.label + (child.enabled ? "|on" : "|off"));
  }
  return out;
}

// The menu as exported: the summary, messages and session lines, the marked status key and
// whether the five status items may be clicked.
std::vector<std::string> expected_menu(const std::string& summary, const std::string& messages,
                                       const std::string& session, const std::string& marked, bool status_enabled,
                                       bool clear_enabled) {
  const std::string status_switch = status_enabled ? "|on" : "|off";
  auto check = [&](const std::string& label, const std::string& key) {
    return label + status_switch + (key == marked ? "|checked" : "|unchecked");
  };
  return {"Open Brisel Work|on",
          "---",
          summary + "|on",
          "---",
          "Home|on",
          messages + "|on",
          "Calls|on",
          "Inbox|on",
          "Team Today|on",
          "My Schedule|on",
          "Profile & Preferences|on",
          "---",
          "Set Status|off",
          check("Open", "open"),
          check("Protected", "protected"),
          check("Reachable", "reachable"),
          check("Off", "off"),
          std::string("Clear Override|") + (status_enabled && clear_enabled ? "on" : "off"),
          "---",
          "Start at Login|on|unchecked",
          "Refresh|on",
          "Check for Updates...|on",
          "---",
          "Advanced|on",
          "  Open Diagnostics Folder|on",
          "---",
          session + "|on",
          "Quit Brisel Work|on"};
}

std::vector<std::string> signed_out_menu() {
  return expected_menu("Signed out - sign in to sync", "Messages", "Sign In", "", false, false);
}

std::vector<std::string> ready_menu(const std::string& summary, const std::string& messages, const std::string& marked,
                                    bool clear_enabled) {
  return expected_menu(summary, messages, "Sign Out", marked, true, clear_enabled);
}

TEST(TrayMenuOnTheDesktop, FollowsTheServiceStateAndTakesTheHostsClicks) {
  BRISEL_REQUIRE_TEST_SESSION();
  const auto owned = start_service_at_build_ports();
  devservice::Service& service = *owned;
  const auto user = service.add_user({"tray@brisel.test", "Tray", {"Tray organisation"}});
  devservice::DesktopStateSeed seed;
  seed.bucket = "busy";
  seed.label = "In a meeting";
  seed.override_active = true;
  seed.unread_total = 4;
  service.set_desktop_state(user.user_id, seed);

  run_gtk_app(
      product_with_tray("tray-menu"), product_gtk_options("tray-menu"),
      [&](const platform::AppHandle& app) {
        StatusItems host;
        std::optional<std::string> item;
        // The icon is registered again with a back-off (up to 32 s a step) when the bus or the
        // host did not answer the first time: a loaded machine may need several steps.
        ASSERT_TRUE(wait_for([&] { return (item = host.registered_by(own_unique_name())).has_value(); }, 90s));
        EXPECT_FALSE(has_event(app, "tray.unavailable reason=no_status_notifier_host"));

        std::vector<DbusMenuNode> menu;
        auto menu_is = [&](const std::vector<std::string>& expected) {
          return wait_for([&] {
            menu = host.layout(*item).value_or(std::vector<DbusMenuNode>{});
            return rendered(menu) == expected;
          });
        };
        EXPECT_TRUE(menu_is(signed_out_menu())) << ::testing::PrintToString(rendered(menu));
        EXPECT_EQ(menu.size(), 27U);

        // The desktop sign-in: the first reconcile finds no session and opens the sign-in
        // page with the proofs that stay pending; the service approves them and the callback
        // link arrives as a second launch would bring it.
        auto auth = app.state<auth::AuthManager>();
        ASSERT_TRUE(auth);
        ASSERT_TRUE(wait_for([&] {
          return has_event(app, "auth.reauth_requested authReason=refresh_not_found trigger=tray_state_signed_out");
        }));
        const auto pending = auth->pending_login();
        ASSERT_TRUE(pending);
        const auto grant = service.approve_desktop_authorization(user.user_id, pending->state, pending->device_nonce,
                                                                 pending->code_challenge);
        const std::string link = "brisel-work://auth/callback?grant=" + grant + "&state=" + pending->state;
        app.post_main([app, link] { on_second_launch(app, {"brisel-work-desktop", link}, "/"); });
        EXPECT_TRUE(
            menu_is(ready_menu("In a meeting (manual) - Next: Focus at 13:00", "Messages (4)", "protected", true)))
            << ::testing::PrintToString(rendered(menu));

        // The completion sends the page to the dashboard, which hands a page without a web
        // session over to the desktop sign-in again. Once the page rests, "Home" sends it to
        // the dashboard anew; a script that lands in a page on its way out is lost, so the
        // host clicks again until the web application is asked for the page.
        EXPECT_TRUE(page_rests(app));
        service.clear_requests();
        const auto home = StatusItems::id_of(menu, "Home");
        ASSERT_TRUE(home);
        EXPECT_TRUE(wait_for(
            [&] {
              EXPECT_TRUE(host.click(*item, *home));
              return service.wait_for_requests("GET", "/dashboard", 1, 2s);
            },
            60s));
        EXPECT_TRUE(has_event(app, "webview.navigate target=dashboard"));

        seed = {};
        seed.bucket = "reachable";
        seed.label = std::nullopt;
        service.set_desktop_state(user.user_id, seed);
        const auto refresh = StatusItems::id_of(menu, "Refresh");
        ASSERT_TRUE(refresh);
        ASSERT_TRUE(host.click(*item, *refresh));
        EXPECT_TRUE(menu_is(ready_menu("Reachable - Next: Focus at 13:00", "Messages", "reachable", false)))
            << ::testing::PrintToString(rendered(menu));
      },
      shell::handle_run_event);
}

TEST(TrayMenuOnTheDesktop, WithoutAStatusBarHostTheApplicationRunsAndTheIconComesLater) {
  BRISEL_REQUIRE_TEST_SESSION();
  // A session bus with nothing on it; the application reaches the bus only once it runs.
  PrivateBus bus(temp_dir("tray-no-host") / "bus");
  const std::string address = bus.address();
  ASSERT_FALSE(address.empty());
  const std::string session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  // No service either: without a stored session the application asks it nothing.
  const std::string web_origin = AppConfig::resolve().web_app_url;
  run_gtk_app(
      product_with_tray("tray-no-host"), product_gtk_options("tray-no-host"),
      [&](const platform::AppHandle& app) {
        EXPECT_TRUE(wait_for([&] { return has_event(app, "power.activity_held platform=linux"); }));
        EXPECT_TRUE(has_event(app, "tray.unavailable reason=no_status_notifier_host"));
        // The window works: the start-up sends it to the sign-in page of the web origin.
        EXPECT_TRUE(wait_for([&] { return has_event(app, "webview.navigate target=desktop_authorize"); }));
        EXPECT_TRUE(wait_for([&] {
          auto main = app.window("main");
          return main && main->url().starts_with(web_origin + "/");
        }));
        EXPECT_TRUE(app.window("main")->is_visible());

        // A host that starts later finds the icon.
        SpawnedProcess watcher({BRISEL_TEST_SNWATCHER});
        ASSERT_TRUE(watcher.started());
        StatusItems host;
        EXPECT_TRUE(wait_for([&] { return host.registered_by(own_unique_name()).has_value(); }));
      },
      shell::handle_run_event);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1);
}

// Whether a diagnostics event starts with `start` and holds every one of `fields`.
std::string events_of(const platform::AppHandle& app) {
  auto log = app.state<DesktopDiagnostics>();
  return log ? ::testing::PrintToString(event_lines(*log)) : std::string("(no log)");
}

bool has_event_with(const platform::AppHandle& app, std::string_view start,
                    std::initializer_list<std::string_view> fields = {}) {
  auto log = app.state<DesktopDiagnostics>();
  if (!log) return false;
  for (const auto& text : event_lines(*log)) {
    if (!text.starts_with(start)) continue;
    if (std::ranges::all_of(fields, [&](std::string_view field) { return text.find(field) != std::string::npos; }))
      return true;
  }
  return false;
}

// The session bus did not answer when the application started (its socket was not there
// yet): the status-bar library's own request for it failed, and nothing of its own ever
// asks again. The icon registers once the bus is there, and the diagnostics said why it was
// missing meanwhile.
TEST(TrayMenuOnTheDesktop, TheIconRegistersWhenTheBusAnswersOnlyAfterTheStart) {
  BRISEL_REQUIRE_TEST_SESSION();
  const auto dir = temp_dir("tray-late-bus");
  const auto socket = dir / "late-bus";
  std::filesystem::remove(socket);
  const std::string session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
  // Outlives the application: the process's shared connection to it closes with it.
  std::optional<PrivateBus> bus;
  std::optional<SpawnedProcess> watcher;
  run_gtk_app(
      product_with_tray("tray-late-bus"), product_gtk_options("tray-late-bus"),
      [&](const platform::AppHandle& app) {
        EXPECT_TRUE(wait_for([&] {
          return has_event(app, "tray.registration_missing attempt=1 reason=no_session_bus retryInMs=1000");
        })) << events_of(app);
        bus.emplace(dir / "bus", socket);
        ASSERT_FALSE(bus->address().empty());
        watcher.emplace(std::vector<std::string>{BRISEL_TEST_SNWATCHER});
        ASSERT_TRUE(watcher->started());
        StatusItems host;
        // The tries come at most half a minute apart.
        EXPECT_TRUE(wait_for([&] { return host.registered_by(own_unique_name()).has_value(); }, 90s)) << events_of(app);
        EXPECT_TRUE(wait_for([&] { return has_event_with(app, "tray.registered attempt="); })) << events_of(app);
        // The bus ends with this thread, before the application has let go of it: the
        // process's shared connection must not end the process when it closes.
        GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (shared != nullptr) {
          g_dbus_connection_set_exit_on_close(shared, FALSE);
          g_object_unref(shared);
        }
      },
      shell::handle_run_event);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1);
}

// A host that is there but leaves the item's first registration unanswered, or refuses it
// (a host still starting), gets it again: the library sends it once per host it sees.
class TrayRegistrationDesktop : public ::testing::TestWithParam<const char*> {};

TEST_P(TrayRegistrationDesktop, TheIconRegistersWhenTheHostDidNotTakeTheFirstRegistration) {
  BRISEL_REQUIRE_TEST_SESSION();
  const std::string name = std::string("tray-first-") + GetParam();
  PrivateBus bus(temp_dir(name) / "bus");
  const std::string address = bus.address();
  ASSERT_FALSE(address.empty());
  const std::string session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  SpawnedProcess watcher({BRISEL_TEST_SNWATCHER, std::string("--first-item=") + GetParam()});
  ASSERT_TRUE(watcher.started());
  {
    StatusItems host;
    ASSERT_TRUE(wait_for([&] { return host.watcher_present(); }));
  }
  run_gtk_app(
      product_with_tray(name), product_gtk_options(name),
      [&](const platform::AppHandle& app) {
        StatusItems host;
        EXPECT_TRUE(wait_for([&] { return host.registered_by(own_unique_name()).has_value(); }, 60s)) << events_of(app);
        // Recorded as the retry is planned, which may come just after the host took the icon.
        EXPECT_TRUE(wait_for([&] {
          return has_event_with(app, "tray.registration_missing", {"reason=host_did_not_answer"});
        })) << events_of(app);
        EXPECT_TRUE(wait_for([&] { return has_event_with(app, "tray.registered attempt="); })) << events_of(app);
      },
      shell::handle_run_event);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1);
}

INSTANTIATE_TEST_SUITE_P(FirstRegistration, TrayRegistrationDesktop, ::testing::Values("unanswered", "refused"),
                         [](const auto& param_info) { return std::string(param_info.param); });

}  // namespace
}  // namespace brisel::test
