// The desktop's status-bar icon: a StatusNotifierItem (libayatana-appindicator) whose GTK
// menu is exported over D-Bus (com.canonical.dbusmenu). This header carries no GTK type.
//
// The status-bar host owns the clicks on the icon itself (it opens the menu on either
// button), so no icon events reach the application; menu clicks do.
#pragma once

#include <memory>
#include <string_view>

#include "platform/tray.hpp"

namespace brisel::platform::gtk {

inline constexpr std::string_view kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

// Call on the main thread of a running GTK backend.
[[nodiscard]] std::shared_ptr<StatusTray> make_status_tray();

}  // namespace brisel::platform::gtk
