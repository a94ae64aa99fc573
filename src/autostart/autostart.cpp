/*
 * Reduces the login items' replies to three states, looking the items up in the app state on each
 * call, and builds the login items over the user's autostart directory.
 */
#include "autostart/autostart.hpp"

#include <system_error>

#include "platform/desktop_entry.hpp"
#include "platform/restart.hpp"

namespace brisel::autostart {

AutostartState is_enabled(const platform::AppHandle& app) {
  auto items = app.state<platform::LoginItems>();
  if (!items) return AutostartState::Unknown;
  const auto enabled = items->is_enabled();
  // Tests whether there was an answer, not what it was: a plain false goes on to Disabled.
  if (!enabled) return AutostartState::Unknown;
  return *enabled ? AutostartState::Enabled : AutostartState::Disabled;
}

AutostartState set_enabled(const platform::AppHandle& app, bool enabled) {
  auto items = app.state<platform::LoginItems>();
  if (!items) return AutostartState::Unknown;
  const auto changed = enabled ? items->enable() : items->disable();
  if (!changed) return AutostartState::Unknown;
  // If this read fails, the result is Unknown even though the change went through.
  return is_enabled(app);
}

std::shared_ptr<platform::LoginItems> user_login_items() {
  // The executable's path goes in as a callback, so it is worked out when asked for rather than
  // fixed here.
  return platform::make_xdg_autostart(platform::user_autostart_dir(),
                                      []() -> std::optional<std::filesystem::path> {
                                        return platform::stable_executable_path();
                                      });
}

}  // namespace brisel::autostart
