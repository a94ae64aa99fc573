/*
 * Looks up the managed DesktopStateRequests on each call and forwards to its function pointer,
 * doing nothing when the struct or that pointer is absent.
 */
#include "state/requests.hpp"

namespace brisel::state {

void request_reconcile(const platform::AppHandle& app, ReconcileTrigger trigger) {
  auto requests = app.state<DesktopStateRequests>();
  if (requests && requests->reconcile) requests->reconcile(app, trigger);
}

void request_reauth(const platform::AppHandle& app, auth::AuthManager& auth, std::string_view trigger) {
  auto requests = app.state<DesktopStateRequests>();
  if (requests && requests->reauth) requests->reauth(app, auth, trigger);
}

}  // namespace brisel::state
