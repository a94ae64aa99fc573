// The whole application on the framework: plugins in their order (those of
// make_app_builder, then the desktop-entry registration), the page-command, page-load and
// setup handlers, and the run-event callback. run() builds it on the GTK
// backend; tests build it on the headless one with the local service.
#pragma once

#include "platform/app.hpp"
#include "shell/setup.hpp"

namespace brisel::shell {

[[nodiscard]] platform::AppBuilder make_application(ShellOptions options = {});

}  // namespace brisel::shell
