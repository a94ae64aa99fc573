/*
 * Exercises the session rules as plain functions over an AuthInner value, without a manager or any
 * I/O. The generation number ties the cases together: it moves when the identity may have changed
 * or a scope ends, so work begun under an older scope can be recognized and dropped. The tests
 * follow it through sign-in, sign-out, loss of storage and invalidation, along with what each step
 * keeps or clears. The last part covers which return paths are accepted after sign-in.
 */
#include "auth/session.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/param_name.hpp"

namespace brisel::auth {
namespace {

using manager::apply_signed_in;

// Starts at generation 5 by default, so one move reads as 6 and an unwanted second move as 7.
AuthInner inner_in(SessionState state, std::optional<std::string> org, std::optional<std::string> member,
                   std::uint64_t generation = 5) {
  AuthInner inner;
  inner.state = state;
  inner.organization_id = std::move(org);
  inner.member_id = std::move(member);
  inner.generation = generation;
  // Keeps the fixture consistent: a token is present only in states where a session may exist.
  if (session_may_exist(state)) inner.access_token = "old-token";
  return inner;
}

struct SignInCase {
  const char* name;
  SessionState state;
  std::optional<std::string> stored_org;
  std::optional<std::string> stored_member;
  std::optional<std::string> new_org;
  std::optional<std::string> new_member;
  // True when the sign-in must move the generation, which also has to forget the learned desktop
  // member.
  bool bumps;
};

void PrintTo(const SignInCase& c, std::ostream* os) {
  *os << c.name;
}

class SignInGeneration : public testing::TestWithParam<SignInCase> {};

TEST_P(SignInGeneration, MovesTheGenerationOnlyWhenTheIdentityMayHaveChanged) {
  const auto& c = GetParam();
  auto inner = inner_in(c.state, c.stored_org, c.stored_member);
  // Set beforehand so the test can see whether it survives. It belongs to one scope and must
  // vanish exactly when the generation moves.
  inner.desktop_member_id = "desktop-member";
  apply_signed_in(inner, "new-token", c.new_org, c.new_member);

  EXPECT_EQ(inner.generation, c.bumps ? 6U : 5U);
  EXPECT_EQ(inner.desktop_member_id.has_value(), !c.bumps);
  EXPECT_EQ(inner.state, SessionState::SignedIn);
  EXPECT_EQ(inner.access_token, "new-token");
  EXPECT_EQ(inner.organization_id, c.new_org);
  // Organization and member treat absence differently. A missing organization overwrites the
  // stored one, while a missing member keeps it: "m-1" followed by no member stays "m-1".
  EXPECT_EQ(inner.member_id, c.new_member ? c.new_member : c.stored_member);
}

// Only a known value that changes or disappears counts as a new identity, so learning an
// organization or member for the first time leaves the generation at 5. The first sign-in after
// start does not move it either, but one from SignedOut or StorageUnavailable does, even with
// nothing stored to compare.
INSTANTIATE_TEST_SUITE_P(
    Table, SignInGeneration,
    testing::Values(
        SignInCase{"first_sign_in_after_start", SessionState::Unknown, {}, {}, "org-a", "m-1", false},
        SignInCase{"from_signed_out", SessionState::SignedOut, {}, {}, "org-a", "m-1", true},
        SignInCase{"from_storage_unavailable", SessionState::StorageUnavailable, {}, {}, "org-a", "m-1", true},
        SignInCase{"same_org_and_member", SessionState::SignedIn, "org-a", "m-1", "org-a", "m-1", false},
        SignInCase{"other_org", SessionState::SignedIn, "org-a", "m-1", "org-b", "m-1", true},
        SignInCase{"org_dropped", SessionState::SignedIn, "org-a", "m-1", {}, "m-1", true},
        SignInCase{"other_member", SessionState::SignedIn, "org-a", "m-1", "org-a", "m-2", true},
        SignInCase{"member_first_learned", SessionState::SignedIn, "org-a", {}, "org-a", "m-2", false},
        SignInCase{"member_not_given", SessionState::SignedIn, "org-a", "m-1", "org-a", {}, false},
        SignInCase{"org_first_learned", SessionState::SignedIn, {}, "m-1", "org-b", "m-1", false},
        SignInCase{"degraded_same_identity", SessionState::Degraded, "org-a", "m-1", "org-a", "m-1", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SessionState, SignInClearsPendingLoginAndReasonButKeepsReturnPath) {
  auto inner = inner_in(SessionState::SignedOut, {}, {});
  inner.pending_login = LoginProofs{"s", "n", "v", "c", "d"};
  // The return path has to outlive the sign-in, since it is needed once the user is back in the
  // app.
  inner.after_auth_path = "/messages";
  inner.sign_out_reason = reason::kUserLogout;
  apply_signed_in(inner, "t", {}, {});
  EXPECT_FALSE(inner.pending_login);
  EXPECT_FALSE(inner.sign_out_reason);
  EXPECT_EQ(inner.after_auth_path, "/messages");
}

TEST(SessionState, SigningOutTwiceMovesTheGenerationOnce) {
  auto inner = inner_in(SessionState::SignedIn, "org-a", "m-1");
  inner.pending_login = LoginProofs{"s", "n", "v", "c", "d"};
  inner.after_auth_path = "/calls";
  manager::mark_signed_out(inner, reason::kRefreshRejected);
  // The second call finds the state already SignedOut, so no scope is left to end and the
  // generation stays at 6.
  manager::mark_signed_out(inner, reason::kRefreshRejected);
  EXPECT_EQ(inner.generation, 6U);
  EXPECT_EQ(inner.state, SessionState::SignedOut);
  EXPECT_FALSE(inner.access_token || inner.organization_id || inner.member_id || inner.pending_login ||
               inner.after_auth_path);
  EXPECT_EQ(inner.sign_out_reason, reason::kRefreshRejected);
  EXPECT_TRUE(manager::scope_of(inner).signed_out);
}

// A sign-in in progress is withdrawn only when a session may have ended, or when the user
// signs out by choice; a sign-out that finds the session already gone keeps it.
TEST(SessionState, SignOutKeepsASignInInProgressWhenNoSessionEnded) {
  struct Row {
    SessionState from;
    std::string_view reason;
    bool preserving;
    bool keeps;
  };
  // From SignedOut the reason decides, not the function called: a rejected refresh through the
  // plain function keeps the attempt, and a user logout drops it. Unknown counts as a state where
  // a session may have ended, so the attempt is dropped there too.
  const Row rows[] = {
      {SessionState::SignedOut, reason::kRefreshNotFound, true, true},
      {SessionState::SignedOut, reason::kRefreshRejected, false, true},
      {SessionState::StorageUnavailable, reason::kRefreshNotFound, true, true},
      {SessionState::SignedOut, reason::kUserLogout, false, false},
      {SessionState::SignedIn, reason::kRefreshNotFound, true, false},
      {SessionState::Degraded, reason::kState, false, false},
      {SessionState::Unknown, reason::kRefreshNotFound, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(static_cast<int>(row.from)) + " " + std::string(row.reason));
    auto inner = inner_in(row.from, {}, {});
    inner.pending_login = LoginProofs{"s", "n", "v", "c", "d"};
    inner.after_auth_path = "/calls";
    if (row.preserving) {
      manager::mark_signed_out_preserving_user_logout(inner, row.reason);
    } else {
      manager::mark_signed_out(inner, row.reason);
    }
    EXPECT_EQ(inner.state, SessionState::SignedOut);
    EXPECT_EQ(inner.pending_login.has_value(), row.keeps);
    EXPECT_EQ(inner.after_auth_path.has_value(), row.keeps);
  }
}

TEST(SessionState, StorageUnavailableEndsTheScopeAndKeepsSignInAttempt) {
  for (const auto from : {SessionState::SignedIn, SessionState::Degraded, SessionState::Unknown}) {
    auto inner = inner_in(from, "org-a", "m-1");
    inner.pending_login = LoginProofs{"s", "n", "v", "c", "d"};
    inner.after_auth_path = "/calls";
    // An earlier sign-out reason must survive the loss of storage, unlike a sign-in, which clears
    // it.
    inner.sign_out_reason = reason::kUserLogout;
    manager::mark_storage_unavailable(inner);
    EXPECT_EQ(inner.generation, 6U);
    EXPECT_EQ(inner.state, SessionState::StorageUnavailable);
    EXPECT_FALSE(inner.access_token || inner.organization_id || inner.member_id);
    EXPECT_TRUE(inner.pending_login && inner.after_auth_path);
    EXPECT_EQ(inner.sign_out_reason, reason::kUserLogout);
  }
  // From SignedOut there is no live scope to end: the state changes but the generation stays at 5.
  auto already = inner_in(SessionState::SignedOut, {}, {});
  manager::mark_storage_unavailable(already);
  EXPECT_EQ(already.generation, 5U);
  EXPECT_EQ(already.state, SessionState::StorageUnavailable);
}

TEST(SessionState, PreservingSignOutKeepsTheUsersOwnReasonAndARefusedRefresh) {
  struct Case {
    std::optional<std::string> before;
    std::string_view after;
  };
  const std::vector<Case> cases = {
      {std::string(reason::kUserLogout), reason::kUserLogout},
      // The refusal deleted the token; the next refresh's "not found" must not hide why.
      {std::string(reason::kRefreshRejected), reason::kRefreshRejected},
      // Whatever ended the session stays its reason: the refresh that finds no token after
      // it ends nothing.
      {std::string(reason::kState), reason::kState},
      {std::nullopt, reason::kRefreshNotFound},
  };
  // All cases start from SignedOut with the same incoming reason, so the stored reason alone makes
  // the difference. The new one is recorded only where none was there.
  for (const auto& c : cases) {
    auto inner = inner_in(SessionState::SignedOut, {}, {});
    inner.sign_out_reason = c.before;
    manager::mark_signed_out_preserving_user_logout(inner, reason::kRefreshNotFound);
    EXPECT_EQ(inner.sign_out_reason, c.after) << c.before.value_or("none");
  }

  // From Unknown the same call does end a scope, so it both records its reason and moves the
  // generation from 5 to 6.
  auto none = inner_in(SessionState::Unknown, {}, {});
  manager::mark_signed_out_preserving_user_logout(none, reason::kRefreshNotFound);
  EXPECT_EQ(none.sign_out_reason, reason::kRefreshNotFound);
  EXPECT_EQ(none.generation, 6U);
}

TEST(SessionState, GenerationSaturatesAtItsLargestValue) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Each of the four calls below would normally move the generation. Wrapping would restart it at
  // 0 and end at 3, and reused numbers could make an old scope look current again.
  auto inner = inner_in(SessionState::SignedIn, "org-a", "m-1", kMax);
  manager::invalidate_scope(inner);
  apply_signed_in(inner, "t", "org-b", {});
  manager::mark_signed_out(inner, reason::kUserLogout);
  apply_signed_in(inner, "t", "org-b", {});
  EXPECT_EQ(inner.generation, kMax);
}

// The last two scopes both have no organization and generation 5, so only the signed_out flag
// separates a session without an organization from no session. StorageUnavailable counts as signed
// out here.
TEST(SessionState, ScopeTellsSignedOutFromNoOrganization) {
  auto signed_in = inner_in(SessionState::SignedIn, "org-a", {});
  EXPECT_EQ(manager::scope_of(signed_in), (AuthScope{"org-a", 5, false}));
  auto no_org = inner_in(SessionState::Degraded, {}, {});
  EXPECT_EQ(manager::scope_of(no_org), (AuthScope{std::nullopt, 5, false}));
  auto storage = inner_in(SessionState::StorageUnavailable, {}, {});
  EXPECT_EQ(manager::scope_of(storage), (AuthScope{std::nullopt, 5, true}));
}

TEST(SessionState, DesktopMemberIsLearnedOncePerScope) {
  auto inner = inner_in(SessionState::SignedIn, "org-a", "m-1");
  const auto scope = manager::scope_of(inner);
  // Until a desktop member has been learned any id passes, even though the session already stores
  // "m-1": that field is not what is compared.
  EXPECT_TRUE(manager::is_current_member(inner, "anyone"));
  // An answer for another organization is refused and must leave nothing behind, or the right
  // answer after it would be rejected.
  EXPECT_FALSE(manager::accept_desktop_state_scope(inner, scope, "org-b", "m-a"));
  EXPECT_FALSE(inner.desktop_member_id);
  EXPECT_TRUE(manager::accept_desktop_state_scope(inner, scope, "org-a", "m-a"));
  // Once "m-a" is learned, a different member under the same scope is refused and does not replace
  // it.
  EXPECT_FALSE(manager::accept_desktop_state_scope(inner, scope, "org-a", "m-b"));
  EXPECT_TRUE(manager::is_current_member(inner, "m-a"));
  EXPECT_FALSE(manager::is_current_member(inner, "m-b"));

  // Invalidation forgets the learned member, so "m-b" passes again. It also moves the generation
  // to 6, so the scope saved at 5 no longer matches even with the right organization.
  manager::invalidate_scope(inner);
  EXPECT_TRUE(manager::is_current_member(inner, "m-b"));
  EXPECT_FALSE(manager::accept_desktop_state_scope(inner, scope, "org-a", "m-a")) << "an older scope";

  // The scope is current here, but a session without an organization cannot accept an answer that
  // names one.
  auto no_org = inner_in(SessionState::SignedIn, {}, "m-1");
  EXPECT_FALSE(manager::accept_desktop_state_scope(no_org, manager::scope_of(no_org), "org-a", "m-a"));
}

struct PathCase {
  const char* input;
  std::optional<std::string> expected;
};

// PrintToString escapes control characters, so the rows with tabs or line feeds stay readable in a
// failure message.
void PrintTo(const PathCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.input));
}

class ReturnPath : public testing::TestWithParam<PathCase> {};

TEST_P(ReturnPath, KeepsOnlyInAppPaths) {
  EXPECT_EQ(manager::normalize_after_auth_path(std::string_view(GetParam().input)), GetParam().expected)
      << testing::PrintToString(std::string(GetParam().input));
}

// Trimming covers Unicode spaces such as U+00A0 and U+3000. "/api/" is refused with its slash, so
// "/api" and "/apiary" pass, while "/login" and "/desktop/authorize" are bare prefixes that also
// refuse "/loginfoo". Backslashes are refused anywhere, since browsers read them as slashes and
// "/\" would act like "//". The literal with \x01 is split because a hex escape would otherwise
// swallow the following "b". Test names come from a helper because GoogleTest accepts only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(
    Table, ReturnPath,
    testing::Values(PathCase{"  /messages  ", "/messages"}, PathCase{"\u00a0/messages\u3000", "/messages"},
                    PathCase{"/", "/"}, PathCase{"/api/v1", std::nullopt}, PathCase{"/api", "/api"},
                    PathCase{"/api/x", std::nullopt}, PathCase{"/apiary", "/apiary"}, PathCase{"//evil", std::nullopt},
                    PathCase{"/\\evil.example", std::nullopt}, PathCase{"/messages\\x", std::nullopt},
                    PathCase{"", std::nullopt}, PathCase{"   ", std::nullopt}, PathCase{"messages", std::nullopt},
                    PathCase{"https://evil.example/", std::nullopt}, PathCase{"/login", std::nullopt},
                    PathCase{"/login/x", std::nullopt}, PathCase{"/loginfoo", std::nullopt},
                    PathCase{"/desktop/authorize", std::nullopt}, PathCase{"/desktop/authorizeX", std::nullopt},
                    PathCase{"/desktop/other", "/desktop/other"},
                    // A URL parser drops tab, line feed and carriage return: these become "//evil".
                    PathCase{"/\t/evil.example", std::nullopt}, PathCase{"/\n/evil.example", std::nullopt},
                    PathCase{"/\r/evil.example", std::nullopt},
                    PathCase{"/a\x01"
                             "b",
                             std::nullopt},
                    PathCase{"/a\x7f", std::nullopt}, PathCase{"/caf\u00e9?x=1#y", "/caf\u00e9?x=1#y"}),
    [](const auto& param_info) { return ::brisel::test::param_name(param_info.index, param_info.param.input); });

// No path at all must stay distinct from "/", which is a valid destination.
TEST(ReturnPath, AbsentStaysAbsent) {
  EXPECT_EQ(manager::normalize_after_auth_path(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace brisel::auth
