// The session owner under concurrency, with held and scripted answers of the local
// service: late 401s of a session that has ended, a sign-in in progress while the session
// is looked at again, the organisation switch racing a refresh, and a burst of 401s for one
// expired token.
#include "fixture.hpp"
#include "support/polling.hpp"

namespace brisel::auth::test {
namespace {

using devservice::Hold;
using devservice::ScriptedAnswer;

constexpr std::string_view kSelectPath = "/api/v1/auth/organization/select";

// A 401 that waits at the gate before it is sent.
ScriptedAnswer held_unauthorized(const std::shared_ptr<Hold>& gate) {
  auto answer = ScriptedAnswer::error(401, "unauthorized", "The access token is not valid.");
  answer.hold = gate;
  return answer;
}

class Concurrency : public AuthFixture {
 protected:
  // The status write gets a 401, renews the token and sends again; that second send is
  // held, and answered 401 once the gate opens.
  std::shared_ptr<Hold> hold_the_retry_of_a_status_write(std::future<StatusWriteOutcome>& write) {
    service_.fail_unauthorized("PUT", std::string(kStatusPath), 1);
    auto gate = std::make_shared<Hold>();
    service_.script("PUT", std::string(kStatusPath), held_unauthorized(gate));
    write = start(auth_->status_write("open"));
    EXPECT_TRUE(gate->wait_arrived(1, 5s));
    EXPECT_EQ(count("POST", kRefreshPath), 2U) << "the sign-in's refresh and the forced one";
    return gate;
  }

  // A sign-in through the service's authorisation page, completed from its callback.
  void sign_in_through_the_page() {
    auto url = auth_->begin_login_for_path(std::nullopt);
    ASSERT_TRUE(url);
    const auto grant = service_.approve_authorize_url(user_.user_id, *url);
    ASSERT_TRUE(grant);
    auto done = run(auth_->handle_callback({*grant, auth_->pending_login()->state}));
    ASSERT_TRUE(done) << done.error().code();
  }
};

TEST_F(Concurrency, ALate401AfterTheUserSignedOutKeepsTheirReason) {
  sign_in();
  std::future<StatusWriteOutcome> write;
  auto gate = hold_the_retry_of_a_status_write(write);

  ASSERT_TRUE(run(auth_->logout()));
  EXPECT_EQ(auth_->sign_out_reason(), reason::kUserLogout);
  gate->release();

  EXPECT_EQ(finish(write), StatusWriteOutcome::SignedOut);
  // The user's own sign-out stays the reason: re-authentication must not open the page
  // the user just left.
  EXPECT_EQ(auth_->sign_out_reason(), reason::kUserLogout);
  EXPECT_EQ(auth_->state(), SessionState::SignedOut);
}

TEST_F(Concurrency, ALate401CannotSignOutTheSessionSignedInAfterIt) {
  sign_in();
  std::future<StatusWriteOutcome> write;
  auto gate = hold_the_retry_of_a_status_write(write);

  ASSERT_TRUE(run(auth_->logout()));
  sign_in_through_the_page();
  const auto new_token = store_->peek(kRefreshTokenKey);
  ASSERT_TRUE(new_token);
  const auto new_scope = auth_->scope();
  gate->release();

  // The write belonged to the old session: it fails, and the new session is untouched.
  EXPECT_EQ(finish(write), StatusWriteOutcome::Failed);
  EXPECT_EQ(auth_->state(), SessionState::SignedIn);
  EXPECT_EQ(auth_->scope(), new_scope);
  EXPECT_TRUE(auth_->has_access_token());
  EXPECT_EQ(store_->peek(kRefreshTokenKey), new_token);
  EXPECT_EQ(service_.refresh_token_state(*new_token), devservice::RefreshTokenState::Active);
}

// The same for an operation whose first 401 arrives only after the session ended: it does
// not even renew the token of the session that replaced its own.
TEST_F(Concurrency, A401ForAnEndedSessionNeitherRefreshesNorSignsOut) {
  sign_in();
  auto gate = std::make_shared<Hold>();
  service_.script("PUT", std::string(kStatusPath), held_unauthorized(gate));
  auto write = start(auth_->status_write("open"));
  ASSERT_TRUE(gate->wait_arrived(1, 5s));

  ASSERT_TRUE(run(auth_->logout()));
  sign_in_through_the_page();
  const auto refreshes = count("POST", kRefreshPath);
  gate->release();

  EXPECT_EQ(finish(write), StatusWriteOutcome::Failed);
  EXPECT_EQ(count("POST", kRefreshPath), refreshes);
  EXPECT_EQ(auth_->state(), SessionState::SignedIn);
  EXPECT_TRUE(store_->peek(kRefreshTokenKey));
}

// A reconcile while signed out asks for a refresh, which finds no token again. That ends no
// session, so the sign-in the user is in the middle of must survive it.
TEST_F(Concurrency, ARefreshThatEndsNoSessionKeepsTheSignInInProgress) {
  auto first = run(auth_->refresh_access_token(false));
  ASSERT_FALSE(first);
  ASSERT_EQ(auth_->state(), SessionState::SignedOut);

  auto url = auth_->begin_login_for_path("/messages");
  ASSERT_TRUE(url);
  const auto proofs = auth_->pending_login();
  for (int i = 0; i < 2; ++i) {
    auto again = run(auth_->refresh_access_token(false));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, RefreshOutcome::Kind::SignedOut);
  }
  EXPECT_EQ(auth_->pending_login(), proofs);
  EXPECT_EQ(auth_->begin_login_for_path(std::nullopt), url) << "the same page, not a second one";

  const auto grant = service_.approve_authorize_url(user_.user_id, *url);
  ASSERT_TRUE(grant);
  auto done = run(auth_->handle_callback({*grant, proofs->state}));
  ASSERT_TRUE(done) << done.error().code();
  EXPECT_EQ(*done, "/messages");
  EXPECT_EQ(auth_->state(), SessionState::SignedIn);
}

class OrganizationSwitch : public AuthFixture {
 protected:
  OrganizationSwitch() {
    two_orgs_ = service_.add_user({.email = "cy@brisel.test", .display_name = "Cy", .organization_names = {"A", "B"}});
  }

  // The tokens a refresh of organisation A would answer, as the service's JSON.
  std::string tokens_body_for(const std::string& organization) {
    const auto tokens = service_.issue_tokens(two_orgs_.user_id, organization);
    return R"({"accessToken":")" + tokens.access_token +
           R"(","accessExpiresAt":"2030-01-01T00:00:00Z","refreshToken":")" + tokens.refresh_token +
           R"(","refreshExpiresAt":"2030-01-01T00:00:00Z","session":{"identity":{"id":")" + two_orgs_.user_id +
           R"(","email":"cy@brisel.test"},"organizationId":")" + organization + R"("}})";
  }

  devservice::SeededUser two_orgs_;
};

TEST_F(OrganizationSwitch, ARefreshAnsweredDuringTheSwitchCannotBringTheOldOrganizationBack) {
  const auto org_a = two_orgs_.organization_ids[0];
  const auto org_b = two_orgs_.organization_ids[1];
  store_->put(kRefreshTokenKey, service_.issue_tokens(two_orgs_.user_id, org_a).refresh_token);
  ASSERT_TRUE(run(auth_->refresh_access_token(false)));
  ASSERT_EQ(auth_->scope().organization_id, org_a);

  // A forced refresh whose answer, made for organisation A, is held on its way back.
  auto gate = std::make_shared<Hold>();
  auto late = ScriptedAnswer::json(200, tokens_body_for(org_a));
  late.hold = gate;
  service_.script("POST", std::string(kRefreshPath), late);
  auto refresh = start(auth_->refresh_access_token(true));
  ASSERT_TRUE(gate->wait_arrived(1, 5s));

  auto select = start(auth_->select_organization(org_b));
  // Queued behind the refresh, or (were there no lock) on its way to the service.
  ASSERT_TRUE(brisel::test::eventually(
      [&] { return auth_->waiting_for_refresh_lock() > 0 || !service_.requests_to("POST", kSelectPath).empty(); }));
  EXPECT_TRUE(service_.requests_to("POST", kSelectPath).empty()) << "the switch waits for the refresh";
  gate->release();

  EXPECT_TRUE(finish(refresh));
  ASSERT_TRUE(finish(select));
  EXPECT_EQ(auth_->scope().organization_id, org_b);
  EXPECT_EQ(auth_->state(), SessionState::SignedIn);
  // The token held is the switch's: the service answers for organisation B with it.
  auto state = run(auth_->fetch_state());
  EXPECT_TRUE(std::holds_alternative<DesktopStateReady>(state));
}

class RotationRevokes : public AuthFixture {
 protected:
  RotationRevokes() : AuthFixture(devservice::Options{.rotation_revokes_access_tokens = true}) {}
};

// Every operation's 401 comes back at once for the one expired token. One renewal serves
// them all; renewing once per operation would rotate the token five times and, with a
// service that revokes the previous access token on rotation, fail the earlier retries and
// sign the user out.
TEST_F(RotationRevokes, ABurstOf401sForOneExpiredTokenCostsOneRotation) {
  sign_in();
  service_.expire_access_tokens();
  constexpr int kOperations = 5;
  auto gate = std::make_shared<Hold>();
  for (int i = 0; i < kOperations; ++i) service_.script("PUT", std::string(kStatusPath), ScriptedAnswer::held(gate));

  std::vector<std::future<StatusWriteOutcome>> writes;
  for (int i = 0; i < kOperations; ++i) writes.push_back(start(auth_->status_write("open")));
  ASSERT_TRUE(gate->wait_arrived(kOperations, 5s));
  gate->release();

  for (auto& write : writes) EXPECT_EQ(finish(write), StatusWriteOutcome::Written);
  EXPECT_EQ(count("POST", kRefreshPath), 2U) << "the sign-in's refresh and one renewal";
  EXPECT_EQ(count("PUT", kStatusPath), 2U * kOperations);
  EXPECT_EQ(auth_->state(), SessionState::SignedIn);
  EXPECT_TRUE(store_->peek(kRefreshTokenKey));
}

}  // namespace
}  // namespace brisel::auth::test
