// The catch-up of notifications missed while the realtime link was down: the newest unread
// ones are fetched and those this device has not shown yet are shown (up to three one by
// one, four or more as one summary). The first run of a process shows but never chimes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "auth/manager.hpp"
#include "platform/app.hpp"

namespace brisel::notifications {

// Callers act only on SignedOut; Transient and Completed are alike to them.
enum class CatchUpOutcome : std::uint8_t {
  SignedOut = 0,  // the fetch found the session signed out
  Transient = 1,  // the fetch failed otherwise
  Completed = 2,  // shown, nothing new, no manager, no organization yet, or the time limit
};

inline constexpr std::chrono::milliseconds kCatchUpTimeLimit{5000};

// One run: fetch (with the session's refresh-and-retry), record, then show through the
// managed NotificationManager.
[[nodiscard]] boost::asio::awaitable<CatchUpOutcome> catch_up_notifications(platform::AppHandle app,
                                                                            std::shared_ptr<auth::AuthManager> auth);

// The run bounded in time: at the limit it is abandoned where it stands (the fetch or the
// display in progress is cancelled and the display lock released), "notification.catch_up_timeout"
// is recorded and the outcome is Completed.
[[nodiscard]] boost::asio::awaitable<CatchUpOutcome> bounded_catch_up_notifications(
    platform::AppHandle app, std::shared_ptr<auth::AuthManager> auth,
    std::chrono::milliseconds limit = kCatchUpTimeLimit);

}  // namespace brisel::notifications
