#include "tray/session_actions.hpp"

#include <string>

#include "bridge/webview_events.hpp"
#include "core/diagnostics.hpp"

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

}  // namespace brisel::tray
