/*
 * Drives the client's token refresh against the local service and compares the outcome, the
 * session state, the keychain item and the number of requests sent. A test scripts the service's
 * answer before it starts the operation, because the request takes whatever is queued when it
 * arrives. Tests that begin with keep_refresh_token have a stored refresh token and no access
 * token, so the first operation must refresh; those that begin with sign_in already hold an access
 * token, and that sign-in's own refresh is part of later counts.
 */
#include "fixture.hpp"

#include <ostream>
#include <string>

namespace brisel::auth::test {
namespace {

using devservice::Fault;
using devservice::ScriptedAnswer;

class Refresh : public AuthFixture {};

TEST_F(Refresh, TwoOperationsWithoutATokenShareOneRefreshRequest) {
  keep_refresh_token();
  const auto call_id = service_.ring(user_.user_id, {}, /*push=*/false);
  // The held answer keeps the first refresh open while both operations wait for a token. Answered
  // at once, it could finish before the second operation asked, and a count of one would prove
  // nothing.
  auto hold = std::make_shared<devservice::Hold>();
  service_.script("POST", std::string(kRefreshPath), ScriptedAnswer::held(hold));

  auto status = start(auth_->status_write("open"));
  auto call = start(auth_->call_action(call_id, CallAction::Accept));
  ASSERT_TRUE(hold->wait_arrived(1, 5s));
  // One arrival does not show that no second request follows, so the test settles before it
  // releases the answer.
  settle();
  hold->release();

  EXPECT_EQ(finish(status), StatusWriteOutcome::Written);
  EXPECT_EQ(finish(call), CallActionOutcome::Success);
  EXPECT_EQ(count("POST", kRefreshPath), 1U);
  EXPECT_EQ(count("PUT", kStatusPath), 1U);
  EXPECT_EQ(service_.call_state(call_id), devservice::CallState::Accepted);
  EXPECT_EQ(auth_->state(), SessionState::SignedIn);
  EXPECT_EQ(auth_->scope().organization_id, user_.organization_ids.front());
}

class RefreshRejected : public AuthFixture, public testing::WithParamInterface<unsigned> {};

// Runs for 400 and for 401. Both count as a final refusal, unlike the 500 in RefreshUnusable,
// after which the stored token stays.
TEST_P(RefreshRejected, SignsOutAndForgetsTheRefreshToken) {
  keep_refresh_token();
  service_.script("POST", std::string(kRefreshPath), ScriptedAnswer::error(GetParam(), "invalid_grant", "no"));
  auto outcome = run(auth_->refresh_access_token(false));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, RefreshOutcome::Kind::SignedOut);
  EXPECT_EQ(auth_->state(), SessionState::SignedOut);
  EXPECT_EQ(auth_->sign_out_reason(), reason::kRefreshRejected);
  EXPECT_FALSE(store_->peek(kRefreshTokenKey));
  EXPECT_FALSE(auth_->has_access_token());
}

INSTANTIATE_TEST_SUITE_P(BadRequestAndUnauthorized, RefreshRejected, testing::Values(400U, 401U),
                         [](const auto& param_info) { return "status_" + std::to_string(param_info.param); });

struct UnusableAnswer {
  const char* name;
  ScriptedAnswer answer;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's bytes.
void PrintTo(const UnusableAnswer& c, std::ostream* os) {
  *os << c.name;
}

class RefreshUnusable : public AuthFixture, public testing::WithParamInterface<UnusableAnswer> {};

TEST_P(RefreshUnusable, DegradesAndKeepsTokenScopeAndKeychain) {
  sign_in();
  const auto token_before = auth_->api().current_token();
  const auto scope_before = auth_->scope();
  const auto kept = store_->peek(kRefreshTokenKey);
  service_.script("POST", std::string(kRefreshPath), GetParam().answer);

  // libcurl sends a request once more when a reused connection was closed under it: the
  // same failure a second time makes the outcome not depend on that.
  service_.script("POST", std::string(kRefreshPath), GetParam().answer);
  // The refresh must be forced: sign_in left an access token, and without force no request would
  // go out and the scripted failure would stay unused.
  auto outcome = run(auth_->refresh_access_token(true));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, RefreshOutcome::Kind::Api);
  EXPECT_EQ(auth_->state(), SessionState::Degraded);
  EXPECT_EQ(store_->peek(kRefreshTokenKey), kept);
  EXPECT_EQ(auth_->api().current_token(), token_before);
  EXPECT_EQ(auth_->scope(), scope_before);
  // The error text never quotes the answer, which may carry tokens.
  const auto& error = *outcome.error().api;
  // The cases that drop the connection give no body to decode, so a decode error is looked at just
  // where there is one.
  if (const auto* decode = error.decode()) {
    EXPECT_EQ(decode->text.find("leaked-secret"), std::string::npos);
  }
}

// The malformed body stops after a comma and is not JSON; the wrong_shape body parses but lacks
// the other fields. Both carry the marker that the error text is searched for.
INSTANTIATE_TEST_SUITE_P(
    Table, RefreshUnusable,
    testing::Values(UnusableAnswer{"status_500", ScriptedAnswer::error(500, "internal", "boom")},
                    UnusableAnswer{"dropped", ScriptedAnswer::failing(Fault::Close)},
                    UnusableAnswer{"reset", ScriptedAnswer::failing(Fault::Reset)},
                    UnusableAnswer{"malformed", ScriptedAnswer::json(200, R"({"accessToken":"leaked-secret",)")},
                    UnusableAnswer{"wrong_shape", ScriptedAnswer::json(200, R"({"accessToken":"leaked-secret"})")}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Refresh, AnEmptyRefreshTokenKeepsTheStoredOneAndStillSignsIn) {
  const auto stored = keep_refresh_token();
  service_.script("POST", std::string(kRefreshPath),
                  ScriptedAnswer::json(200, R"({"accessToken":"access-1","accessExpiresAt":"2030-01-01T00:00:00Z",)"
                                            R"("refreshToken":"","refreshExpiresAt":"2030-01-01T00:00:00Z",)"
                                            R"("session":{"identity":{"id":"member-1","email":"a@b.test"},)"
                                            R"("organizationId":"org-x"}})"));
  ASSERT_TRUE(run(auth_->refresh_access_token(false)));
  EXPECT_EQ(store_->peek(kRefreshTokenKey), stored);
  // Comparing the stored value alone would also pass if the same token had been written back; the
  // count shows that no write took place.
  EXPECT_EQ(store_->store_calls(), 0);
  EXPECT_EQ(auth_->api().current_token(), "access-1");
  EXPECT_EQ(auth_->state(), SessionState::SignedIn);
  EXPECT_EQ(auth_->scope().organization_id, "org-x");
}

TEST_F(Refresh, RotatedRefreshTokenReplacesTheStoredOne) {
  const auto first = keep_refresh_token();
  ASSERT_TRUE(run(auth_->refresh_access_token(false)));
  const auto second = store_->peek(kRefreshTokenKey);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, first);
  // Being different is not enough: the service must also know the stored token as the one now in
  // use.
  EXPECT_EQ(service_.refresh_token_state(*second), devservice::RefreshTokenState::Active);
  // A forced refresh asks again even with a token held; without force none is sent.
  ASSERT_TRUE(run(auth_->refresh_access_token(false)));
  EXPECT_EQ(count("POST", kRefreshPath), 1U);
  ASSERT_TRUE(run(auth_->refresh_access_token(true)));
  EXPECT_EQ(count("POST", kRefreshPath), 2U);
}

TEST_F(Refresh, NoStoredTokenSignsOutAndKeepsTheUsersOwnReason) {
  sign_in();
  ASSERT_TRUE(run(auth_->logout()));
  EXPECT_EQ(auth_->sign_out_reason(), reason::kUserLogout);
  auto outcome = run(auth_->refresh_access_token(false));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, RefreshOutcome::Kind::SignedOut);
  // The failed refresh reports SignedOut too, and must not replace the reason that the logout set.
  EXPECT_EQ(auth_->sign_out_reason(), reason::kUserLogout);
  EXPECT_EQ(count("POST", kRefreshPath), 1U) << "only the sign-in's refresh was sent";
}

TEST_F(Refresh, KeychainFailuresLeaveTheStorageUnavailableState) {
  keep_refresh_token();
  store_->set_faults({.load = "locked"});
  auto unreadable = run(auth_->refresh_access_token(false));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, RefreshOutcome::Kind::Storage);
  EXPECT_EQ(auth_->state(), SessionState::StorageUnavailable);
  EXPECT_EQ(count("POST", kRefreshPath), 0U);

  // Storing the rotated token fails: the item is removed and the new access token unused.
  store_->set_faults({.store = "read-only"});
  // The keychain can be read again here, so the request does go out. The same Storage kind now
  // comes from a later step, after the service has answered with a new token.
  auto unwritable = run(auth_->refresh_access_token(false));
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().kind, RefreshOutcome::Kind::Storage);
  EXPECT_EQ(auth_->state(), SessionState::StorageUnavailable);
  EXPECT_FALSE(auth_->has_access_token());
  EXPECT_FALSE(store_->peek(kRefreshTokenKey));
}

}  // namespace
}  // namespace brisel::auth::test
