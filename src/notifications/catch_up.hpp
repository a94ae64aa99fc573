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
  SignedOut = 0,  // a fetch (the first or the look further back) found the session signed out
  Transient = 1,  // the fetch failed otherwise
  Completed = 2,  // shown, nothing new, no manager, no organization yet, or the time limit
};

inline constexpr std::chrono::milliseconds kCatchUpTimeLimit{5000};
// What a run keeps of its time limit for showing: the look further back has only what is
// left before it.
inline constexpr std::chrono::milliseconds kCatchUpShowReserve{1000};

// One run: fetch (with the session's refresh-and-retry), record, then show through the
// managed NotificationManager. When the page was full of unread items this device never
// showed, with more behind it, the run looks once further back (past the first run of the
// process, and never behind the items that first run was given), within what remains
// before `deadline` less the reserve for showing; the page in hand is shown when that look
// fails or does not come back in time.
[[nodiscard]] boost::asio::awaitable<CatchUpOutcome> catch_up_notifications(
    platform::AppHandle app, std::shared_ptr<auth::AuthManager> auth, std::chrono::steady_clock::time_point deadline);

// The run bounded in time: at the limit it is abandoned where it stands (the fetch or the
// display in progress is cancelled and the display lock released), "notification.catch_up_timeout"
// is recorded and the outcome is Completed.
[[nodiscard]] boost::asio::awaitable<CatchUpOutcome> bounded_catch_up_notifications(
    platform::AppHandle app, std::shared_ptr<auth::AuthManager> auth,
    std::chrono::milliseconds limit = kCatchUpTimeLimit);

}  // namespace brisel::notifications
