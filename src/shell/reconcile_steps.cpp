/*
 * Forwards each step to the service behind it, looking up the call window manager and the realtime
 * client at every call, so one that is not managed is simply skipped.
 */
#include "shell/reconcile_steps.hpp"

#include "calls/commands.hpp"
#include "calls/overlay.hpp"
#include "dock/dock.hpp"
#include "notifications/ring.hpp"
#include "realtime/client.hpp"
#include "tray/menu.hpp"

namespace brisel::shell::reconcile::steps {

void update_menu(const platform::AppHandle& app, auth::AuthManager& auth, const auth::AuthScope& scope,
                 const auth::DesktopState& state) {
  // The menu takes shared ownership, so the reference is turned back into a shared pointer; a
  // manager not owned by one yields null here, where shared_from_this would throw.
  tray::apply_state(app, auth.weak_from_this().lock(), scope, state);
}

void set_dock_badge(const platform::AppHandle& app, std::uint32_t count) {
  dock::set_badge_count(app, count);
}

void stop_ringing(const platform::AppHandle& app) {
  calls::end_all_ringing(app);
}

void close_call_window(const platform::AppHandle& app) {
  if (auto overlay = app.state<calls::CallOverlayManager>()) overlay->close(app, std::nullopt);
}

void stop_realtime(const platform::AppHandle& app) {
  if (auto link = app.state<realtime::RealtimeClient>()) link->stop();
}

bool realtime_connected(const platform::AppHandle& app) {
  auto link = app.state<realtime::RealtimeClient>();
  return link && link->state() == realtime::ConnectionState::Connected;
}

}  // namespace brisel::shell::reconcile::steps
