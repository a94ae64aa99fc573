// The menu's presence items: "Open", "Protected", "Reachable" and "Off" set the user's
// status override on the service, "Clear Override" removes it. The clicks set no check
// mark: the marks follow the desktop state that the reconcile after every write applies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/manager.hpp"
#include "platform/app.hpp"

namespace brisel::tray {

inline constexpr std::string_view kStatusNotUpdatedTitle = "Status not updated";

// Main thread. Each spawns one task that writes through the session owner, tells the user
// about a failure and asks for a reconcile (trigger "manual"); without a managed
// AuthManager the click does nothing.
void set_status_from_tray(const platform::AppHandle& app, std::string_view status_key);
void clear_status_from_tray(const platform::AppHandle& app);

// The body of the notification for a failed write; none for a written one.
[[nodiscard]] std::optional<std::string_view> status_write_failure_text(auth::StatusWriteOutcome outcome) noexcept;

// One notification ("Status not updated") for a failed write; nothing for a written one.
void report_status_write(const platform::AppHandle& app, auth::StatusWriteOutcome outcome);

// The task: write (a key sets, none clears), report, reconcile.
[[nodiscard]] boost::asio::awaitable<void> write_status(platform::AppHandle app,
                                                        std::shared_ptr<auth::AuthManager> auth,
                                                        std::optional<std::string> status_key);

}  // namespace brisel::tray
