/*
 * Chains the single-instance handler, the plugins and the setup hook onto one AppBuilder, moving
 * each service step out of services into its plugin, and returns it with the hooks stored to run
 * later.
 */
#include "shell/app_builder.hpp"

#include "bridge/webview_scripts.hpp"
#include "config/app_context.hpp"
#include "shell/deep_links.hpp"
#include "shell/main_window.hpp"

namespace brisel {

platform::AppBuilder make_app_builder(ServicePluginSetups services) {
  platform::AppBuilder builder;
  builder.application_id(std::string(config::kBundleIdentifier))
      .single_instance([](const platform::AppHandle& app, std::vector<std::string> args, std::string cwd) {
        on_second_launch(app, args, cwd);
      })
      .plugin(platform::Plugin{"desktop-auth-callback", {webview_events::desktop_flag_script()}, {}})
      .plugin(platform::Plugin{"login-items", {}, std::move(services.login_items)})
      .deep_link_receiver(config::app_context().deep_link_schemes)
      .plugin(platform::Plugin{"notifications", {}, std::move(services.notifications)})
      .plugin(platform::Plugin{"updater", {}, std::move(services.updater)})
      .setup([](const platform::AppHandle& app) -> std::expected<void, std::string> {
        // A window that fails to build ends the setup with its error, so deep links are subscribed
        // to only once the window exists.
        if (auto built = build_main_window(app); !built) return built;
        subscribe_deep_links(app);
        return {};
      });
  return builder;
}

}  // namespace brisel
