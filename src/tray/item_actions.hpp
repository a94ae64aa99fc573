// The menu's presence-status, session, update, start-at-login and diagnostics items: the one
// place where their clicks arrive and where their state at start-up is read.
#pragma once

#include <string_view>

#include "platform/app.hpp"

namespace brisel::tray {

// Whether the application starts at login now: the "Start at Login" mark when the menu is built.
[[nodiscard]] bool start_at_login_enabled(const platform::AppHandle& app);

// Carries out the action of one of those items (main thread); false for every other id.
bool run_item_action(const platform::AppHandle& app, std::string_view id);

}  // namespace brisel::tray
