// How the parts below the desktop-state reconciliation (the realtime link, the status-bar
// menu) ask for a reconcile or for the desktop sign-in after a lost session, without
// depending on the parts that carry these out: the shell manages one DesktopStateRequests
// filled with its own functions. Without one managed, a request does nothing, as a reconcile
// does without a session owner or a coordinator.
#pragma once

#include <string_view>

#include "auth/manager.hpp"
#include "platform/app.hpp"
#include "state/reconcile_trigger.hpp"

namespace brisel::state {

struct DesktopStateRequests {
  // Asks the coordinator whether a fetch is due and starts it; any thread, never waits.
  void (*reconcile)(const platform::AppHandle& app, ReconcileTrigger trigger) = nullptr;
  // Opens the desktop sign-in page after the session was lost, unless the user signed out
  // by choice or a sign-in cannot start; `trigger` is what the diagnostics record.
  void (*reauth)(const platform::AppHandle& app, auth::AuthManager& auth, std::string_view trigger) = nullptr;
};

void request_reconcile(const platform::AppHandle& app, ReconcileTrigger trigger);
void request_reauth(const platform::AppHandle& app, auth::AuthManager& auth, std::string_view trigger);

}  // namespace brisel::state
