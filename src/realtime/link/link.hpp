// The steps of the realtime link around the connection: what a received frame does, the
// answer to a sound lease, the catch-up and re-authentication the link asks for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/manager.hpp"
#include "core/diagnostics.hpp"
#include "notifications/catch_up.hpp"
#include "notifications/manager.hpp"
#include "platform/app.hpp"
#include "realtime/client.hpp"
#include "wire/records.hpp"

namespace brisel::realtime {
using notifications::CatchUpOutcome;
}  // namespace brisel::realtime

namespace brisel::realtime::client {

namespace reauth_trigger {
inline constexpr std::string_view kRealtimeSignedOut = "realtime_signed_out";
inline constexpr std::string_view kOfflineCatchUpSignedOut = "offline_catch_up_signed_out";
inline constexpr std::string_view kCatchUpSignedOut = "catch_up_signed_out";
inline constexpr std::string_view kWakeCatchUpSignedOut = "wake_catch_up_signed_out";
}  // namespace reauth_trigger

// One received text of the connection started under `generation`, in arrival order. Never
// waits on the network; its longest step is the ring worker's answer to a ringing call
// (at most 2 s, on the blocking pool). Everything slow is spawned as a task of its own.
[[nodiscard]] boost::asio::awaitable<void> dispatch_frame(platform::AppHandle app, std::string text,
                                                          std::uint64_t generation);

void apply_state_signal(const platform::AppHandle& app, const wire::StateSignal& signal);

// "video", "audio" (also for no mode) or "other".
[[nodiscard]] std::string_view call_mode_label(const std::optional<std::string>& mode) noexcept;

// The catch-up of missed notifications, bounded to 5 s; Completed when no NotificationManager
// is managed.
[[nodiscard]] boost::asio::awaitable<CatchUpOutcome> bounded_catch_up_notifications(
    platform::AppHandle app, std::shared_ptr<auth::AuthManager> auth);

// A catch-up run as a task of its own that asks for a new sign-in with `trigger` when it
// finds the session signed out.
[[nodiscard]] boost::asio::awaitable<void> catch_up_task(platform::AppHandle app,
                                                         std::shared_ptr<auth::AuthManager> auth,
                                                         std::string_view trigger);

// Opens the sign-in page again unless the user signed out by choice.
void request_desktop_reauth(const platform::AppHandle& app, auth::AuthManager& auth, std::string_view trigger);

// Empty for a transient failure; "authReason" for a signed-out one.
[[nodiscard]] DiagnosticFields ticket_diagnostic_fields(auth::TicketFailure failure, const auth::AuthManager& auth);

}  // namespace brisel::realtime::client

namespace brisel::realtime::sound {

inline constexpr std::chrono::milliseconds kLeaseMargin{250};

// Answers one sound lease: decides, chimes when due, records and acknowledges it.
[[nodiscard]] boost::asio::awaitable<void> handle_assignment(platform::AppHandle app, wire::SoundAssignment assignment,
                                                             std::chrono::steady_clock::time_point received);

// The lease test: true when the lease is over (with the margin) at `now`.
[[nodiscard]] bool lease_expired(std::uint64_t lease_ms, std::chrono::steady_clock::time_point received,
                                 std::chrono::steady_clock::time_point now) noexcept;

}  // namespace brisel::realtime::sound
