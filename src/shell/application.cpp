#include "shell/application.hpp"

#include <cstdio>

#include "autostart/autostart.hpp"
#include "calls/overlay.hpp"
#include "config/app_context.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/freedesktop/libnotify_display.hpp"
#include "platform/restart.hpp"
#include "shell/app_builder.hpp"
#include "shell/page_commands.hpp"
#include "shell/page_recovery.hpp"
#include "shell/sign_in.hpp"
#include "tray/updates.hpp"
#include "updater/app_updater.hpp"

namespace brisel::shell {

namespace {

// Links of the scheme reach a program through its desktop entry; keep the per-user one
// pointing at this program by its stable path, which an update does not move. Only the
// running copy does this: plugin setup steps never run in a copy that handed its
// arguments over.
platform::Plugin desktop_entry_registration(std::function<std::optional<platform::DesktopEntryPaths>()> paths_of) {
  return {"deep-link-registration", {}, [paths_of = std::move(paths_of)](const platform::AppHandle&) {
            const auto executable = platform::stable_executable_path();
            const auto paths = paths_of ? paths_of() : std::nullopt;
            if (executable && paths) {
              if (auto done = platform::install_desktop_entry(*executable, *paths, config::kUrlScheme); !done)
                std::fprintf(stderr, "brisel-work: desktop entry not installed: %s\n", done.error().c_str());
            }
            return std::expected<void, std::string>{};
          }};
}

ServicePluginSetups service_plugin_setups(const ShellOptions& options) {
  ServicePluginSetups setups;
  setups.login_items = [make = options.make_login_items](const platform::AppHandle& app) {
    app.manage(make ? make() : autostart::user_login_items());
    return std::expected<void, std::string>{};
  };
  // A display that could not be made leaves none managed: notifications then go nowhere and
  // the permission is an error, as with no notification server at all.
  setups.notifications = [make = options.make_notification_display](const platform::AppHandle& app) {
    app.manage(make ? make()
                    : platform::freedesktop::make_libnotify_display(
                          {std::string(config::kProductName), std::string(config::kBundleIdentifier)}));
    return std::expected<void, std::string>{};
  };
  setups.updater = [adjust = options.adjust_updater](const platform::AppHandle& app) {
    updater::manage_configured(app, adjust);
    return std::expected<void, std::string>{};
  };
  return setups;
}

}  // namespace

platform::AppBuilder make_application(ShellOptions options) {
  auto builder = make_app_builder(service_plugin_setups(options));
  builder.plugin(desktop_entry_registration(options.desktop_entry_paths));
  builder
      .on_page_command([](const platform::AppHandle& app, platform::CommandCall call, platform::Reply reply) {
        return dispatch_page_command(app, std::move(call), std::move(reply));
      })
      .on_page_load([](const platform::AppHandle& app, const platform::PageLoad& load) {
        on_page_load(app, load);
        if (auto recovery = app.state<MainPageRecovery>()) recovery->on_page_load(app, load);
        if (auto overlay = app.state<calls::CallOverlayManager>()) overlay->on_page_load(app, load);
      })
      // Replaces the window-only setup of make_app_builder (which the platform tests use):
      // the services must be managed before the window exists.
      .setup(
          [options = std::move(options)](const platform::AppHandle& app) { return setup_application(app, options); });
  return builder;
}

}  // namespace brisel::shell
