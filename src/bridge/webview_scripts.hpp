// Scripts the application evaluates in the main page, and the coarse labels that stand in
// for paths in diagnostics.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisel::webview_events {

inline constexpr std::string_view kNavigateEventType = "brisel:desktop-navigate";
inline constexpr std::string_view kPendingNotificationKey = "pendingNotifNav";
inline constexpr std::string_view kReloadScript = "window.location.reload();";

// Defines the read-only, frozen `window.__BRISEL_DESKTOP__` unless a value is already set.
[[nodiscard]] std::string desktop_flag_script();

// Dispatches the cancelable navigate event for the target and, unless cancelled, assigns
// the page's location. Notification navigations also store the target in session storage.
// None when the target cannot be written as a JSON string (invalid UTF-8).
[[nodiscard]] std::optional<std::string> navigation_script(std::string_view target, bool notification);

// Posts the web application's logout and then replaces the page with the signed-out login.
[[nodiscard]] std::string web_logout_script();

// "messages", "calls", ... for the "target" field of "webview.navigate".
[[nodiscard]] std::string_view navigation_label(std::string_view target) noexcept;

}  // namespace brisel::webview_events

namespace brisel {
// "default" for no path, otherwise a coarse label of an in-app return path.
[[nodiscard]] std::string_view route_label(std::optional<std::string_view> path) noexcept;
}  // namespace brisel
