// What the application does on run events: a closed main window only hides while the
// status-bar icon can bring it back (else closing it quits), focus feeds
// the attention state, focus and wake try a failed main page again, and an exit silences
// live alerts first.
#pragma once

#include <string_view>

#include "platform/app.hpp"

namespace brisel::shell {

void handle_run_event(const platform::AppHandle& app, const platform::RunEvent& event,
                      platform::RunEventControl& control);

// The realtime link's wake reconcile (debounced by the link), when the link is managed.
void reconcile_after_wake(const platform::AppHandle& app);
void note_main_window_focus(const platform::AppHandle& app, bool focused);
// Loads the main window's page again when it failed for the network (and is due).
void retry_main_page(const platform::AppHandle& app, std::string_view trigger);
// Stops the ring, closes the call window and stops the realtime link, each when managed.
void stop_live_alert_resources(const platform::AppHandle& app);

}  // namespace brisel::shell
