// The tray's session steps that other parts call into.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/manager.hpp"
#include "platform/app.hpp"

namespace brisel::tray {

// Opens the desktop sign-in page in the main window after the session was lost, unless
// the user signed out by choice, the session cannot start a sign-in now, or a sign-in page
// is already open for a sign-in still pending. Records
// "auth.reauth_skipped", "auth.reauth_requested" or "auth.reauth_failed" with `trigger`.
void request_desktop_reauth(const platform::AppHandle& app, auth::AuthManager& auth, std::string_view trigger);

inline constexpr std::string_view kSignOutIncompleteTitle = "Sign out incomplete";
inline constexpr std::string_view kSignOutIncompleteBody =
    "Brisel Work could not remove its saved sign-in from the keyring.";

// The menu's session item (main thread), as the last applied desktop state set it: Sign In
// opens the desktop sign-in page in the main window (or only brings the window forward
// when no sign-in can be made); Sign Out stops any ring and closes the call window at once,
// then spawns begin_sign_out; Unavailable does nothing. Without the menu's handles or a
// managed AuthManager it does nothing.
void run_session_action(const platform::AppHandle& app);

// The sign-out task, strictly in this order: the session owner's logout (the service is
// told, the keychain item deleted, the session signed out with "user_logout" only when the
// delete worked), the realtime link stopped, the web application's own session ended in the
// main window, and a reconcile asked for (trigger "manual"). A delete that failed is told
// to the user once and recorded as "auth.keychain_delete_failed"; the steps after it still
// run.
[[nodiscard]] boost::asio::awaitable<void> begin_sign_out(platform::AppHandle app,
                                                          std::shared_ptr<auth::AuthManager> auth);

}  // namespace brisel::tray
