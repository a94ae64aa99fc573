// The application as run() assembles it, apart from the backend: plugins in their order,
// hooks and the setup step. Tests build it on the headless backend.
#pragma once

#include "platform/app.hpp"

namespace brisel {

// Plugin order: the single-instance guard, "desktop-auth-callback" (the desktop flag
// script, top frame only), the deep-link receiver. The setup builds the main window and
// subscribes to deep links.
[[nodiscard]] platform::AppBuilder make_app_builder();

}  // namespace brisel
