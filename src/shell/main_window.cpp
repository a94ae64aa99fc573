/*
 * Resolves the main window's configuration entry into a specification, attaches the navigation
 * hooks and asks the platform to build it. The specification can be made without an entry, while
 * building stops with an error when there is none.
 */
#include "shell/main_window.hpp"

#include "config/app_context.hpp"
#include "shell/navigation_hooks.hpp"

namespace brisel {

platform::WindowSpec main_window_spec(const platform::AppHandle& app) {
  const auto& context = config::app_context();
  const config::WindowEntry* entry = context.window(config::kMainWindowLabel);
  // Lives at function scope because entry may point to it until the specification is made.
  config::WindowEntry fallback;
  if (entry == nullptr) {
    fallback.label = std::string(config::kMainWindowLabel);
    fallback.title = std::string(config::kProductName);
    entry = &fallback;
  }
  // "index.html" stands for the front-end location: the web application's root.
  const std::string url = entry->url == "index.html" ? context.frontend_location : entry->url;
  auto spec = platform::WindowSpec::from_entry(*entry, url);
  // The handle is captured by value, since the hooks run after this call's reference has ended.
  spec.on_navigation = [app](const support::ParsedUrl& target) { return on_main_navigation(app, target); };
  spec.on_new_window = [app](const support::ParsedUrl& target) { on_main_new_window(app, target); };
  return spec;
}

std::expected<void, std::string> build_main_window(const platform::AppHandle& app) {
  if (config::app_context().window(config::kMainWindowLabel) == nullptr)
    return std::unexpected(std::string("main webview window configuration is missing"));
  auto built = app.build_window(main_window_spec(app));
  if (!built) return std::unexpected(built.error().message);
  return {};
}

}  // namespace brisel
