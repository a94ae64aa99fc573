// The desktop sign-in as the shell drives it: the completion that a callback link starts,
// and the hand-off that sends a page's own sign-in to the desktop flow.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "auth/manager.hpp"
#include "core/deep_link.hpp"
#include "platform/app.hpp"

namespace brisel::shell {

inline constexpr std::string_view kSecureStorageErrorPath = "/desktop/authorize?desktop_error=secure_storage";
inline constexpr std::string_view kCallbackFailedPath = "/desktop/authorize?desktop_error=callback_failed";
inline constexpr std::string_view kSignInUnavailableTitle = "Desktop sign-in unavailable";
inline constexpr std::string_view kSignInUnavailableBody =
    "Brisel Work could not access secure storage for this device.";

// Checks the callback against the pending sign-in, exchanges the grant and, on success,
// restarts what depends on the session and shows the return path; on failure shows the
// authorisation page with an error code (and, when the keychain refused the token, a
// notification).
[[nodiscard]] boost::asio::awaitable<void> complete_sign_in(platform::AppHandle app,
                                                            std::shared_ptr<auth::AuthManager> auth,
                                                            deep_link::AuthCallback callback);

// Sends the main window to the desktop authorisation page for a new sign-in with the given
// return path; an error making the proofs leaves the window where it is.
void navigate_to_sign_in(const platform::AppHandle& app, auth::AuthManager& auth,
                         std::optional<std::string_view> return_path);

// The page-load hook: re-injects the desktop flag into the main page on every load and
// hands a finished load of the web application's "/login" over to the desktop sign-in.
void on_page_load(const platform::AppHandle& app, const platform::PageLoad& load);

}  // namespace brisel::shell
