// The desktop sign-in as the shell drives it: the completion that a callback link starts,
// and the hand-off that sends a page's own sign-in to the desktop flow.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "auth/manager.hpp"
#include "core/deep_link.hpp"
#include "platform/app.hpp"

namespace brisel::shell {

inline constexpr std::string_view kSecureStorageErrorPath = "/desktop/authorize?desktop_error=secure_storage";
inline constexpr std::string_view kCallbackFailedPath = "/desktop/authorize?desktop_error=callback_failed";
inline constexpr std::string_view kSignInUnavailableTitle = "Desktop sign-in unavailable";
inline constexpr std::string_view kSignInUnavailableKey = "sign-in-unavailable";
inline constexpr std::string_view kSignInUnavailableBody =
    "Brisel Work could not access secure storage for this device.";
// When the keyring cannot be read at all (locked with nothing to unlock it, not answering,
// not there): what is wrong and what to do. Brisel Work tries again when its window comes
// to the front and after the computer wakes.
inline constexpr std::string_view kStorageUnavailableBody =
    "Brisel Work could not access secure storage for this device. Unlock your login keyring, then bring Brisel "
    "Work to the front to try again.";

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

// The keyring could not be read: tells the user once, with a plain notification (posted on
// the D-Bus pool; a failure to post is ignored).
void tell_storage_unavailable(const platform::AppHandle& app);

// The keyring answers again (whichever request read it) or a sign-in completed: takes the
// notice of the keyring or sign-in being unavailable off the desktop, if it is there.
void withdraw_sign_in_unavailable(const platform::AppHandle& app);

// Managed by the setup: whether the notice of the sign-in being unavailable is on the desktop.
struct SignInNotice {
  std::atomic<bool> up{false};
};

// Focus or wake while the keyring was unreadable: reads it again (one attempt at a time)
// and reconciles, so that the session and the menu follow what the keyring now answers.
void retry_unavailable_storage(const platform::AppHandle& app);

// Managed by the setup: whether a retry of the keyring is under way.
struct StorageRetry {
  std::atomic<bool> running{false};
};

// Managed by the setup: a login page whose hand-off could not start because the session
// was still unsettled (the keyring read at start can take seconds) and may still be showing.
// Whoever takes the flag hands it over, so the hook and the settling session never both do.
struct WaitingLoginPage {
  std::atomic<bool> waiting{false};
};

// Once the session has settled: hands over the login page the main window was left on while
// it was unsettled, as its load would have been had it finished a moment later.
void hand_over_a_waiting_login_page(const platform::AppHandle& app, auth::AuthManager& auth);

// The page-load hook: re-injects the desktop flag into the main page on every load and
// hands a finished load of the web application's "/login" over to the desktop sign-in.
void on_page_load(const platform::AppHandle& app, const platform::PageLoad& load);

}  // namespace brisel::shell
