// The steps of applying a desktop state that reach other services: the status-bar menu, the
// dock badge, the ring worker and the realtime link. Each is one function so that a service
// is wired in here and nowhere else; a step whose service this build does not have yet does
// nothing, as a step whose service is not managed does.
#pragma once

#include <cstdint>

#include "auth/manager.hpp"
#include "auth/scope.hpp"
#include "platform/app.hpp"

namespace brisel::shell::reconcile::steps {

// The menu's texts, check marks and session item follow the state (the tray menu module).
void update_menu(const platform::AppHandle& app, auth::AuthManager& auth, const auth::AuthScope& scope,
                 const auth::DesktopState& state);

// Called under the session lock while the scope is current; 0 removes the badge.
void set_dock_badge(const platform::AppHandle& app, std::uint32_t count);

// Every call ringing here ends: its ring, its window and its notification (a signed-out
// user can answer none of them).
void stop_ringing(const platform::AppHandle& app);

// The realtime link stops (the realtime client).
void stop_realtime(const platform::AppHandle& app);

// Any incoming-call window closes, whichever call it shows (the call window manager).
void close_call_window(const platform::AppHandle& app);

// Whether the realtime client's connection is up; false while there is no realtime client.
[[nodiscard]] bool realtime_connected(const platform::AppHandle& app);

}  // namespace brisel::shell::reconcile::steps
