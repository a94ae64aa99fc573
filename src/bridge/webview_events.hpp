// Operations on the main window that go with the page scripts: bring it forward, navigate
// its page, reload it and sign the page out. Callable from any thread; a missing window or
// a failed window operation is ignored.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/webview_scripts.hpp"
#include "platform/app.hpp"

namespace brisel::webview_events {

inline constexpr std::chrono::milliseconds kClearBrowsingDataDelay{1500};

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

// Focus, run the web logout script and clear the main web view's browsing data after the
// delay (a task of its own; this returns at once).
void logout_web_session(const platform::AppHandle& app,
                        std::chrono::milliseconds clear_after = kClearBrowsingDataDelay);

}  // namespace brisel::webview_events
