// Plain notifications from the menu's actions.
#pragma once

#include <string_view>

#include "platform/app.hpp"

namespace brisel::tray {

// Hands one notification to the managed plain notifier, which posts it from its own thread
// and never holds up the caller. Without a notifier nothing is shown; a notification that is
// not taken is dropped.
void notify_user(const platform::AppHandle& app, std::string_view title, std::string_view body);

}  // namespace brisel::tray
