// Plain notifications from the menu's actions.
#pragma once

#include <string>

#include "platform/app.hpp"

namespace brisel::tray {

// Hands one notification to the managed plain notifier from a worker of the blocking pool:
// a notification server that does not answer must not hold up the main thread or the
// action's task. Returns at once; without a notifier or a pool nothing is shown, and a
// failure to show is dropped.
void notify_user(const platform::AppHandle& app, std::string title, std::string body);

}  // namespace brisel::tray
