// The desktop side of a notification: whether the desktop's notification server takes it,
// posting it, and the user's click that opens its place in the main window; and the
// permission check at start. Reached through the managed platform::NotificationDisplay.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/diagnostics.hpp"
#include "notifications/manager.hpp"
#include "notifications/native.hpp"
#include "notifications/plain_notifier.hpp"
#include "platform/app.hpp"
#include "platform/notification_display.hpp"

namespace brisel::notifications {

// The reason words of a failed display (the display gate's reasons). Linux has no
// permission or banner settings: a server that answers stands for "allowed".
inline constexpr std::string_view kSettingsUnavailable = "settings_unavailable";
inline constexpr std::string_view kOsDisplayFailed = "os_display_failed";

// What the desktop is given at most, in characters; longer texts are cut with "…".
inline constexpr std::size_t kMaxTitleCharacters = 256;
inline constexpr std::size_t kMaxBodyCharacters = 4096;
// The "category" hints.
inline constexpr std::string_view kMessageCategory = "im.received";
inline constexpr std::string_view kCallCategory = "call.incoming";

// Asks the server (bounded by the backend's time-out), then posts the notification: title
// as the summary, the body escaped when the server reads markup, and one action "default"
// titled "Open" when it has a route. A click (or a dismissal) is handled on the main thread.
[[nodiscard]] boost::asio::awaitable<DisplayResult> display_visual(platform::AppHandle app,
                                                                   DesktopNotification notification);

// The system notification for a desktop notification and the server's capabilities: the
// texts cut to their limits (the body escaped for a server that reads markup), keyed by the
// notification's id, with its category and urgency (a call's is critical).
[[nodiscard]] platform::SystemNotification system_notification(const DesktopNotification& notification,
                                                               const platform::NotificationServerInfo& server);

// A ringing call's notification, answered: "accept" and "decline" run the call window's own
// command bodies, and a click on the notification itself brings the call window forward
// while it shows that call. The calls folder sits above this one, so the shell hands its
// functions in here at setup; without them a call's notification only opens its route.
struct CallNotificationAnswers {
  void (*accept)(const platform::AppHandle& app, const std::string& call_id, const std::string& channel_id) = nullptr;
  void (*decline)(const platform::AppHandle& app, const std::string& call_id) = nullptr;
  // True when the call window showed the call and was brought forward.
  bool (*present)(const platform::AppHandle& app, const std::string& call_id) = nullptr;
};
void set_call_notification_answers(CallNotificationAnswers answers);

// The call a notification rings for: its id and its channel.
struct CallOfNotification {
  std::string call_id;
  std::string channel_id;
};

// The user's answer to a posted notification, on the main thread: records
// "notification.clicked" or "notification.closed" with the outcome word and, for a click,
// shows and focuses the main window and sends it to the route with the notification flag.
// A route that does not start with a single "/" is not followed. A call's Answer and Reject
// go to the call's commands, and a click on it to the call window first.
void handle_notification_answer(const platform::AppHandle& app, platform::NotificationAnswer answer,
                                const std::optional<std::string>& route, const DiagnosticFields& fields,
                                const std::optional<CallOfNotification>& call = std::nullopt);

// "default", "action", "accept", "decline", "reply", "closed".
[[nodiscard]] std::string_view answer_outcome_word(platform::NotificationAnswer answer) noexcept;

// True for a path inside the web application: one "/" first, and not "//" or "/\".
[[nodiscard]] bool is_in_app_route(std::string_view route) noexcept;

// Start-up: "granted" when a notification server answers, "error" when none does (there is
// no permission prompt on Linux). Records "notification.permission" with the status and,
// after "granted", reopens the display with "permission_changed".
[[nodiscard]] boost::asio::awaitable<void> request_notification_permission(platform::AppHandle app);

// Follows the desktop's notification server: each time a server takes the name (after one
// went, or replacing it), the managed NotificationManager's display gate opens at once
// (server_changed). Called once at setup, after the display and the manager are managed.
void follow_server_changes(const platform::AppHandle& app);

// Plain notifications (menu results, sign-in notices) over the same display, without an
// action, their texts cut and escaped as any notification's. Never waits; false when too
// many are still on their way to the server.
[[nodiscard]] std::shared_ptr<PlainNotifier> make_display_notifier(
    std::shared_ptr<platform::NotificationDisplay> display, std::size_t max_in_flight = 16);

}  // namespace brisel::notifications
