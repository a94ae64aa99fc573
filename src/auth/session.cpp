#include "auth/session.hpp"

#include <limits>

#include "support/text.hpp"

namespace brisel::auth::manager {

AuthScope scope_of(const AuthInner& inner) {
  AuthScope scope;
  scope.generation = inner.generation;
  if (!session_may_exist(inner.state)) {
    scope.signed_out = true;
  } else {
    scope.organization_id = inner.organization_id;
  }
  return scope;
}

void bump_generation(AuthInner& inner) noexcept {
  if (inner.generation != std::numeric_limits<std::uint64_t>::max()) ++inner.generation;
}

void end_scope(AuthInner& inner) {
  if (session_may_exist(inner.state)) bump_generation(inner);
  inner.access_token.reset();
  inner.organization_id.reset();
  inner.member_id.reset();
  inner.desktop_member_id.reset();
  inner.state = SessionState::SignedOut;
}

void apply_signed_in(AuthInner& inner, std::string access_token, std::optional<std::string> organization_id,
                     std::optional<std::string> member_id) {
  const bool was_signed_out = inner.state == SessionState::SignedOut || inner.state == SessionState::StorageUnavailable;
  bool same_organization = true;
  if (inner.organization_id) same_organization = organization_id && *organization_id == *inner.organization_id;
  bool same_member = true;
  if (member_id && inner.member_id) same_member = *member_id == *inner.member_id;

  if (was_signed_out || !same_organization || !same_member) {
    bump_generation(inner);
    inner.desktop_member_id.reset();
  }
  inner.state = SessionState::SignedIn;
  inner.access_token = std::move(access_token);
  inner.organization_id = std::move(organization_id);
  if (member_id) inner.member_id = std::move(member_id);
  inner.pending_login.reset();
  inner.sign_out_reason.reset();
}

namespace {

// A sign-in in progress belongs to no session: only the end of one (or the user's own
// sign-out) withdraws it. A refresh that finds nothing while already signed out ends
// nothing, and dropping the proofs then would fail the sign-in page the user is on.
void end_session(AuthInner& inner, std::string_view reason) {
  const bool session_ended = session_may_exist(inner.state);
  end_scope(inner);
  if (session_ended || reason == reason::kUserLogout) {
    inner.pending_login.reset();
    inner.after_auth_path.reset();
  }
}

}  // namespace

void mark_signed_out(AuthInner& inner, std::string_view reason) {
  end_session(inner, reason);
  inner.sign_out_reason = std::string(reason);
}

void mark_signed_out_preserving_user_logout(AuthInner& inner, std::string_view reason) {
  // A refused refresh deletes the stored token, so every later refresh finds none: the
  // refusal stays the reason the user was signed out. So does whatever ended a session
  // already signed out: a refresh that then finds no token (the reconcile that the end
  // itself asks for makes one at once) ends nothing.
  const bool keep = inner.sign_out_reason == reason::kUserLogout || inner.sign_out_reason == reason::kRefreshRejected ||
                    (inner.state == SessionState::SignedOut && inner.sign_out_reason.has_value());
  end_session(inner, reason);
  if (!keep) inner.sign_out_reason = std::string(reason);
}

void mark_storage_unavailable(AuthInner& inner) {
  end_scope(inner);
  inner.state = SessionState::StorageUnavailable;
}

void invalidate_scope(AuthInner& inner) noexcept {
  bump_generation(inner);
  inner.desktop_member_id.reset();
}

bool is_current_member(const AuthInner& inner, std::string_view member_id) {
  return !inner.desktop_member_id || *inner.desktop_member_id == member_id;
}

bool accept_desktop_state_scope(AuthInner& inner, const AuthScope& scope, std::string_view organization_id,
                                std::string_view member_id) {
  if (scope.generation != inner.generation) return false;
  if (!inner.organization_id || *inner.organization_id != organization_id) return false;
  if (!inner.desktop_member_id) {
    inner.desktop_member_id = std::string(member_id);
    return true;
  }
  return *inner.desktop_member_id == member_id;
}

std::optional<std::string> normalize_after_auth_path(std::optional<std::string_view> path) {
  if (!path) return std::nullopt;
  const std::string_view trimmed = support::trim_unicode(*path);
  if (trimmed.empty() || !trimmed.starts_with('/') || trimmed.starts_with("//")) return std::nullopt;
  for (const char c : trimmed) {
    const auto byte = static_cast<unsigned char>(c);
    // A URL parser drops tabs and line feeds, so "/\t/host" would become "//host".
    if (c == '\\' || byte < 0x20 || byte == 0x7F) return std::nullopt;
  }
  for (const std::string_view refused : {"/api/", "/login", "/desktop/authorize"}) {
    if (trimmed.starts_with(refused)) return std::nullopt;
  }
  return std::string(trimmed);
}

}  // namespace brisel::auth::manager
