#include "tray/session_actions.hpp"

#include <string>

#include "bridge/webview_events.hpp"
#include "calls/commands.hpp"
#include "core/diagnostics.hpp"
#include "notifications/ring.hpp"
#include "realtime/client.hpp"
#include "state/requests.hpp"
#include "tray/menu.hpp"
#include "tray/notices.hpp"

namespace brisel::tray {

void request_desktop_reauth(const platform::AppHandle& app, auth::AuthManager& auth, std::string_view trigger) {
  // The reason words are fixed constants, but a copy keeps this independent of how the
  // session stores them.
  const std::string reason(auth.auth_reason_word());
  if (reason == auth::reason::kUserLogout) {
    diagnostics::record_app(app, "auth.reauth_skipped",
                            DiagnosticFields().with("reason", reason).with("trigger", trigger));
    return;
  }
  diagnostics::record_app(app, "auth.reauth_requested",
                          DiagnosticFields().with("trigger", trigger).with("authReason", reason));

  if (!auth.sign_in_may_start()) {
    diagnostics::record_app(
        app, "auth.reauth_skipped",
        DiagnosticFields().with("reason", "cannot_start_login").with("trigger", trigger).with("authReason", reason));
    return;
  }
  // The sign-in page already open stays: loading it again would throw away what the user
  // has typed there, and its proofs are still the ones a callback must match.
  if (auth.sign_in_pending()) {
    diagnostics::record_app(
        app, "auth.reauth_skipped",
        DiagnosticFields().with("reason", "sign_in_pending").with("trigger", trigger).with("authReason", reason));
    return;
  }
  auto url = auth.begin_login_for_path(std::nullopt);
  if (!url) {
    diagnostics::record_app(
        app, "auth.reauth_failed",
        DiagnosticFields().with("reason", "begin_login_failed").with("trigger", trigger).with("authReason", reason));
    return;
  }
  webview_events::navigate_main_window(app, *url, true);
  webview_events::focus_main_window(app);
}

namespace {

void sign_in_from_menu(const platform::AppHandle& app) {
  auto auth = app.state<auth::AuthManager>();
  if (!auth) return;
  auto url = auth->begin_login_for_path(std::nullopt);
  if (!url) {
    webview_events::focus_main_window(app);
    return;
  }
  webview_events::navigate_main_window(app, *url, true);
}

void sign_out_from_menu(const platform::AppHandle& app) {
  auto auth = app.state<auth::AuthManager>();
  if (!auth) return;
  // Live alerts end before anything waits on the network.
  calls::end_all_ringing(app);
  app.spawn(begin_sign_out(app, std::move(auth)), "tray.sign_out");
}

}  // namespace

void run_session_action(const platform::AppHandle& app) {
  auto handles = app.state<TrayHandles>();
  if (!handles || !handles->session_action_cell) return;
  switch (handles->session_action_cell->get()) {
    case TraySessionAction::SignIn:
      sign_in_from_menu(app);
      return;
    case TraySessionAction::SignOut:
      sign_out_from_menu(app);
      return;
    case TraySessionAction::Unavailable:
      return;
  }
}

boost::asio::awaitable<void> begin_sign_out(platform::AppHandle app, std::shared_ptr<auth::AuthManager> auth) {
  const auto logged_out = co_await auth->logout();
  if (!logged_out) {
    // The user asked to be signed out and still is not: a token left in the keyring would
    // sign them in again at the next start, so they must hear of it.
    diagnostics::record_app(app, "auth.keychain_delete_failed", DiagnosticFields().with("reason", "user_logout"));
    notify_user(app, kSignOutIncompleteTitle, kSignOutIncompleteBody);
  }
  if (auto link = app.state<realtime::RealtimeClient>()) link->stop();
  webview_events::logout_web_session(app);
  state::request_reconcile(app, state::ReconcileTrigger::Manual);
}

}  // namespace brisel::tray
