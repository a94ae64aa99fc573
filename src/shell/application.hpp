// The whole application on the framework: plugins in their order (those of
// make_app_builder, with the login items, the notification display and the updater made
// by their plugins' setup steps, then "deep-link-registration"), the page-command,
// page-load and setup handlers, and the run-event callback. run() builds it on the GTK
// backend; tests build it on the headless one with the local service.
//
// "deep-link-registration" writes the per-user desktop entry that routes the URL scheme to
// this program. It is last rather than beside the deep-link receiver: it needs nothing of
// the other plugins and none of them needs it, and keeping it behind them leaves the
// framework's own plugins in one unbroken, fixed order. Like every plugin setup step it
// runs only in the copy that keeps running.
#pragma once

#include "platform/app.hpp"
#include "shell/setup.hpp"

namespace brisel::shell {

[[nodiscard]] platform::AppBuilder make_application(ShellOptions options = {});

}  // namespace brisel::shell
