#include "shell/app_builder.hpp"

#include "bridge/webview_scripts.hpp"
#include "config/app_context.hpp"
#include "shell/deep_links.hpp"
#include "shell/main_window.hpp"

namespace brisel {

platform::AppBuilder make_app_builder() {
  platform::AppBuilder builder;
  builder.application_id(std::string(config::kBundleIdentifier))
      .single_instance([](const platform::AppHandle& app, std::vector<std::string> args, std::string cwd) {
        on_second_launch(app, args, cwd);
      })
      .plugin(platform::Plugin{"desktop-auth-callback", {webview_events::desktop_flag_script()}, {}})
      .deep_link_receiver(config::app_context().deep_link_schemes)
      .setup([](const platform::AppHandle& app) -> std::expected<void, std::string> {
        if (auto built = build_main_window(app); !built) return built;
        subscribe_deep_links(app);
        return {};
      });
  return builder;
}

void on_run_event(const platform::AppHandle& app, const platform::RunEvent& event,
                  platform::RunEventControl& control) {
  if (const auto* close = std::get_if<platform::CloseRequested>(&event)) {
    if (close->label != config::kMainWindowLabel) return;
    control.prevent_default();
    if (auto window = app.window(config::kMainWindowLabel)) window->hide();
  }
}

}  // namespace brisel
