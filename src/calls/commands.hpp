// The bodies of the call window's two page commands: answer the call on the service, and
// on success stop its ring, close its window and, for an answer, open it in the main window.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/manager.hpp"
#include "calls/overlay.hpp"
#include "notifications/ring.hpp"
#include "platform/app.hpp"

namespace brisel::calls {

inline constexpr std::string_view kAcceptFailed = "Could not accept the call.";
inline constexpr std::string_view kAcceptSignedOut = "Please sign in to answer this call.";
inline constexpr std::string_view kDeclineFailed = "Could not decline the call.";
inline constexpr std::string_view kDeclineSignedOut = "Please sign in to decline this call.";

// Success, or the text the page shows under its buttons. After a failure the ring goes on
// and the window stays, so the user can try again.
using CommandResult = std::expected<void, std::string_view>;

// The call is over for this desktop (answered, declined, ended elsewhere, missed): its ring
// stops and its window closes. Any service that is not managed is skipped.
void end_ringing(const platform::AppHandle& app, const std::string& call_id);

// end_ringing() for this ringing of the call alone (CallOverlayManager::show's answer): a
// call rung again since, or over already, is left alone. True when it ended the call.
bool end_ringing(const platform::AppHandle& app, const std::string& call_id, std::uint64_t ringing);

// Every call ringing here ends for this desktop (sign-out, a stopped link, quit): any ring
// stops, the window closes, and the notification of every call it knew goes, those of
// dismissed calls included. Any thread. True when it withdrew any notification.
bool end_all_ringing(const platform::AppHandle& app);

// The user put the call window away (the window manager's close, Escape): a local
// dismissal. The ring of the call it showed stops and the call is no longer the active one;
// the service is told nothing, so the call goes on ringing on the user's other devices.
// Another call still ringing here takes the window, and its ring starts again. Main thread.
void dismiss_call_window(const platform::AppHandle& app);

// Once the ring's cap has passed for this ringing of the call, the call counts as missed
// here: a window still showing it goes (even when no ring could be played or the service
// could not be told an answer), and so does its notification, also when the window was
// dismissed or showed another call. A call rung again since has a cap of its own.
[[nodiscard]] boost::asio::awaitable<void> miss_after_cap(platform::AppHandle app, std::string call_id,
                                                          std::uint64_t ringing, std::chrono::milliseconds cap);

[[nodiscard]] boost::asio::awaitable<CommandResult> accept_incoming_call(
    platform::AppHandle app, std::shared_ptr<auth::AuthManager> auth, std::shared_ptr<notifications::RingPlayer> ring,
    std::shared_ptr<CallOverlayManager> overlay, std::string call_id, std::string channel_id);

[[nodiscard]] boost::asio::awaitable<CommandResult> decline_incoming_call(
    platform::AppHandle app, std::shared_ptr<auth::AuthManager> auth, std::shared_ptr<notifications::RingPlayer> ring,
    std::shared_ptr<CallOverlayManager> overlay, std::string call_id);

// The call's notification answered: Answer and Reject run the two bodies above as tasks
// ("call.notification_answer_failed" with the page's text when one fails; the window, still
// showing the call, is brought forward to try again), and a click on the notification brings
// the call window forward while it shows that call (false otherwise). Any thread for the
// first two, the main thread for the third.
void accept_from_notification(const platform::AppHandle& app, const std::string& call_id,
                              const std::string& channel_id);
void decline_from_notification(const platform::AppHandle& app, const std::string& call_id);
bool present_call_window(const platform::AppHandle& app, const std::string& call_id);

}  // namespace brisel::calls
