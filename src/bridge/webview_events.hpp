// Operations on the main window that go with the page scripts: bring it forward, navigate
// its page, reload it and sign the page out. Callable from any thread; a missing window or
// a failed window operation is ignored.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/webview_scripts.hpp"
#include "platform/app.hpp"

namespace brisel::webview_events {

inline constexpr std::chrono::milliseconds kClearBrowsingDataDelay{1500};
// The longest the clearing waits past its delay for the page's logout request to end.
inline constexpr std::chrono::milliseconds kWebLogoutSettleLimit{10'000};

// The clearing of the main web view's data that a sign-out owes, managed by the application.
// The sign-out's login page, once loaded, means the page's logout request has been answered
// (it carried the session cookie), so the data goes then, before the person can sign in on
// that page again; the delay only covers a login page that never arrives. It goes once:
// cleared after a new sign-in on the page, it would take the new web session with it.
struct WebLogout {
  std::atomic<bool> clear_owed{false};
};

// Unminimise, show and focus the "main" window.
void focus_main_window(const platform::AppHandle& app);

// Optionally focus; then, when the main window exists, record "webview.navigate" with the
// target's label and evaluate the script (built by navigation_script for the same target).
void navigate_main_window_with_script(const platform::AppHandle& app, std::string_view target,
                                      std::optional<std::string> script, bool focus);

// navigate_main_window_with_script with the script of navigation_script for the target,
// notification flag false.
void navigate_main_window(const platform::AppHandle& app, std::string_view target, bool focus);

// Focus, then "window.location.reload();".
void reload_main_window(const platform::AppHandle& app);

// Focus, run the web logout script and clear the main web view's browsing data: once the
// sign-out's login page has loaded (web_logout_page_loaded), or else after the delay and then
// not before the page's logout request has ended (the window has left the page the logout
// began on, or shows the signed-out login page), waiting for that at most the settle limit
// past the delay (a task of its own; this returns at once). Each clearing records
// "webview.browsing_data_cleared" with its trigger once it has ended.
void logout_web_session(const platform::AppHandle& app,
                        std::chrono::milliseconds clear_after = kClearBrowsingDataDelay,
                        std::chrono::milliseconds settle_limit = kWebLogoutSettleLimit);

// Whether the address is the signed-out login page the web logout script ends on (also
// when the service answered it with more in its query).
[[nodiscard]] bool is_signed_out_login(std::string_view url);

// The sign-out's login page has finished loading in the main window: clears the browsing
// data a sign-out still owes; nothing otherwise.
void web_logout_page_loaded(const platform::AppHandle& app);

}  // namespace brisel::webview_events
