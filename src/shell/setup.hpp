// The setup hook: every long-lived service, in a fixed order, before the main window and
// before any task; then the window, the deep links and the start-up task. The login items,
// the notification display and the updater are not among them: their plugins' setup steps
// have managed them before the hook runs, and it looks them up.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "auth/manager.hpp"
#include "auth/secure_store.hpp"
#include "config/app_config.hpp"
#include "notifications/plain_notifier.hpp"
#include "notifications/ring.hpp"
#include "platform/app.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/login_items.hpp"
#include "platform/notification_display.hpp"
#include "platform/rendering.hpp"
#include "platform/tray.hpp"
#include "realtime/client.hpp"
#include "shell/page_recovery.hpp"
#include "updater/app_updater.hpp"
#include "updater/install.hpp"

namespace brisel::shell {

// What the application is built with; the defaults are the product's. Tests pass the local
// service's endpoints, an in-memory or test keyring and a recording notifier.
struct ShellOptions {
  std::function<AppConfig()> config = [] { return AppConfig::resolve(); };
  std::function<std::unique_ptr<auth::SecureStore>()> make_store;  // default: the login keyring
  auth::AuthManagerOptions auth;
  // Made by the "notifications" plugin. Default: the desktop's notification server over
  // D-Bus.
  std::function<std::shared_ptr<platform::NotificationDisplay>()> make_notification_display;
  // default: plain notifications over the notification display
  std::function<std::shared_ptr<notifications::PlainNotifier>()> make_notifier;
  PageRecoveryOptions page_recovery;
  // Called on the main thread. Default: none, and the application runs without a status-bar
  // icon; run() passes the desktop's.
  std::function<std::shared_ptr<platform::StatusTray>()> make_tray;
  // Where the desktop entry for the URL scheme is written; none writes nothing.
  std::function<std::optional<platform::DesktopEntryPaths>()> desktop_entry_paths = platform::user_desktop_entry_paths;
  // default: the system sound player, else libpulse in process
  std::function<std::shared_ptr<notifications::RingPlayer>()> make_ring_player;
  // How long the call window's buttons answer nothing after it appears or changes caller;
  // none: the product's own.
  std::optional<std::chrono::milliseconds> call_click_guard;
  // Changes the options of the updater the "updater" plugin makes from the build settings
  // (tests: the local service's endpoint, test CA and test key). Default: none.
  updater::AdjustUpdater adjust_updater;
  // Start at login, made by the "login-items" plugin. Default: the user's XDG autostart
  // entry.
  std::function<std::shared_ptr<platform::LoginItems>()> make_login_items;
  // Whether the desktop's session bus can be reached; without it the main window says once
  // what is off ("desktop.session_bus_unavailable"). Default: none, taken as reachable;
  // run() passes the GTK backend's.
  std::function<bool()> session_bus_available;
  // How the backend's web views draw, recorded at start ("webview.rendering"); none when
  // the backend has no web views to set.
  std::optional<platform::RenderingChoice> rendering;
  // The realtime link's timings, clocks and test CA.
  realtime::RealtimeOptions realtime;
  // How this launch found the trial of a version just installed, when run() decided it
  // before anything else; none: the setup decides it, before any window.
  std::optional<updater::LaunchTrial> launch_trial;
  // How long the event loop must run on with the main window shown before a first start
  // counts as got through.
  std::chrono::milliseconds first_start_hold{std::chrono::seconds(5)};
  // False: no realtime link is managed, so every step that would start, stop or wake it does
  // nothing (for tests that drive the catch-up of notifications themselves).
  bool manage_realtime_link = true;
};

inline constexpr std::string_view kAuthManagerFailed = "failed to build desktop auth manager";
// What the main window says once when the desktop's session bus cannot be reached.
inline constexpr std::string_view kNoSessionBusNotice =
    "Desktop notifications and the status-bar icon are off: Brisel Work cannot reach the desktop session bus "
    "(D-Bus). New messages and calls show only in this window, and your sign-in is not kept after you quit. "
    "Close this window to quit.";

[[nodiscard]] std::expected<void, std::string> setup_application(const platform::AppHandle& app,
                                                                 const ShellOptions& options);

}  // namespace brisel::shell
