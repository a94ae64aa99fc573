// The application as run() assembles it, apart from the backend: plugins in their order,
// hooks and the setup step. Tests build it on the headless backend.
#pragma once

#include "platform/app.hpp"

namespace brisel {

// The setup steps of the three plugins that bring a platform service: each makes its
// service and manages it. A step left empty manages nothing (the shell's own tests).
struct ServicePluginSetups {
  platform::SetupHook login_items;
  platform::SetupHook notifications;
  platform::SetupHook updater;
};

// Plugin order: the single-instance guard, "desktop-auth-callback" (the desktop flag
// script, top frame only), "login-items", the deep-link receiver, "notifications",
// "updater". The guard comes first so that a second copy hands its arguments over before
// any other plugin has done anything: the backends run plugin setup steps only in the
// running copy, in this order, and all of them before the application's setup hook, which
// therefore finds their services managed. The setup given here builds the main window and
// subscribes to deep links.
[[nodiscard]] platform::AppBuilder make_app_builder(ServicePluginSetups services = {});

}  // namespace brisel
