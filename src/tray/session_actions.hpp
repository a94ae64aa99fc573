// The tray's session steps that other parts call into.
#pragma once

#include <string_view>

#include "auth/manager.hpp"
#include "platform/app.hpp"

namespace brisel::tray {

// Opens the desktop sign-in page in the main window after the session was lost, unless
// the user signed out by choice, the session cannot start a sign-in now, or a sign-in page
// is already open for a sign-in still pending. Records
// "auth.reauth_skipped", "auth.reauth_requested" or "auth.reauth_failed" with `trigger`.
void request_desktop_reauth(const platform::AppHandle& app, auth::AuthManager& auth, std::string_view trigger);

}  // namespace brisel::tray
