// The bodies of the call window's two page commands: answer the call on the service, and
// on success stop its ring, close its window and, for an answer, open it in the main window.
#pragma once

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

[[nodiscard]] boost::asio::awaitable<CommandResult> accept_incoming_call(
    platform::AppHandle app, std::shared_ptr<auth::AuthManager> auth, std::shared_ptr<notifications::RingPlayer> ring,
    std::shared_ptr<CallOverlayManager> overlay, std::string call_id, std::string channel_id);

[[nodiscard]] boost::asio::awaitable<CommandResult> decline_incoming_call(
    platform::AppHandle app, std::shared_ptr<auth::AuthManager> auth, std::shared_ptr<notifications::RingPlayer> ring,
    std::shared_ptr<CallOverlayManager> overlay, std::string call_id);

}  // namespace brisel::calls
