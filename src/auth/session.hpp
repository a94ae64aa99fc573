// The session record and the rules that move it. AuthManager holds one AuthInner under
// its session lock; these functions are the whole of what changes it, so they are pure and
// tested on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/pkce.hpp"
#include "auth/scope.hpp"

namespace brisel::auth {

enum class SessionState : std::uint8_t {
  Unknown = 0,
  SignedOut = 1,
  SignedIn = 2,
  Degraded = 3,
  StorageUnavailable = 4,
};

// Why the session last ended. Only these words are ever stored.
namespace reason {
inline constexpr std::string_view kRefreshNotFound = "refresh_not_found";
inline constexpr std::string_view kRefreshRejected = "refresh_rejected";
inline constexpr std::string_view kCallAction = "call_action_unauthorized_after_refresh";
inline constexpr std::string_view kState = "state_unauthorized_after_refresh";
inline constexpr std::string_view kStatusWrite = "status_write_unauthorized_after_refresh";
inline constexpr std::string_view kRealtimeTicket = "realtime_ticket_unauthorized_after_refresh";
inline constexpr std::string_view kCatchUp = "notification_catch_up_unauthorized_after_refresh";
inline constexpr std::string_view kUserLogout = "user_logout";
}  // namespace reason

// Whether the organization of a scope can be known: Unknown, SignedIn, Degraded.
[[nodiscard]] constexpr bool session_may_exist(SessionState state) noexcept {
  return state == SessionState::Unknown || state == SessionState::SignedIn || state == SessionState::Degraded;
}
// Re-authentication opens the sign-in page only in these states.
[[nodiscard]] constexpr bool sign_in_may_start(SessionState state) noexcept {
  return state == SessionState::SignedOut || state == SessionState::SignedIn;
}

struct AuthInner {
  std::optional<std::string> access_token;
  std::optional<std::string> organization_id;
  SessionState state = SessionState::Unknown;
  std::optional<LoginProofs> pending_login;
  std::optional<std::string> after_auth_path;
  std::optional<std::string> member_id;
  std::optional<std::string> desktop_member_id;
  // One of the words in `reason`; owned, so a caller's temporary text can never dangle here.
  std::optional<std::string> sign_out_reason;
  std::uint64_t generation = 0;
};

namespace manager {

// The scope as background work sees it. A session that cannot exist has no organization
// part; AuthScope keeps "none signed out" and "no organization" apart with `signed_out`.
[[nodiscard]] AuthScope scope_of(const AuthInner& inner);

void bump_generation(AuthInner& inner) noexcept;

// Every sign-out: the generation moves on only from a state in which a session may exist.
void end_scope(AuthInner& inner);

// The session part of a sign-in (the API client's copy is set by the caller).
void apply_signed_in(AuthInner& inner, std::string access_token, std::optional<std::string> organization_id,
                     std::optional<std::string> member_id);

// end_scope and the reason replaced; the pending sign-in and return path are dropped when
// a session may have ended (or the user signed out), and kept when none could exist.
void mark_signed_out(AuthInner& inner, std::string_view reason);
// As mark_signed_out, but a user's own sign-out, or a refresh the service refused, stays
// the recorded reason.
void mark_signed_out_preserving_user_logout(AuthInner& inner, std::string_view reason);
// end_scope then StorageUnavailable; pending sign-in, return path and reason stay.
void mark_storage_unavailable(AuthInner& inner);

void invalidate_scope(AuthInner& inner) noexcept;

[[nodiscard]] bool is_current_member(const AuthInner& inner, std::string_view member_id);
[[nodiscard]] bool accept_desktop_state_scope(AuthInner& inner, const AuthScope& scope,
                                              std::string_view organization_id, std::string_view member_id);

// The in-app path to open after sign-in, or none when the text could lead anywhere else.
[[nodiscard]] std::optional<std::string> normalize_after_auth_path(std::optional<std::string_view> path);

}  // namespace manager
}  // namespace brisel::auth
