/*
 * Runs the session manager's operations one at a time against the in-process service and checks
 * the returned outcome, the requests the service recorded, and the session and keychain left
 * behind. A test first queues failures or scripted answers, then runs the operation, so the next
 * matching requests meet them. For status writes, tickets, catch-up and desktop state, one 401
 * leads to a forced refresh and one retry, and a second 401 signs out under that operation's own
 * reason; the organization switch does neither. The later tests hold a refresh at a gate so that a
 * logout, a sign-in or a cancellation overlaps it.
 */
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "fixture.hpp"
#include "support/polling.hpp"

namespace brisel::auth::test {
namespace {

using devservice::ScriptedAnswer;

// These must equal the paths the manager requests, since scripted answers and request counts are
// looked up by method and path.
constexpr std::string_view kTicketPath = "/api/v1/realtime/session";
constexpr std::string_view kNotificationsPath = "/api/v1/notifications";
constexpr std::string_view kDesktopStatePath = "/api/v1/me/desktop-state";

// The ids are pasted in without JSON escaping, so pass plain ids only. The version goes in as a
// bare number: 1 gives {"version":1, and so on.
std::string desktop_state_body(int version, const std::string& organization, const std::string& member) {
  return R"({"version":)" + std::to_string(version) + R"(,"organizationId":")" + organization + R"(","memberId":")" +
         member +
         R"(","status":{"bucket":"open","overrideActive":false},"schedule":{"blocks":[],"currentBlockIndex":-1},)"
         R"("messages":{"unreadTotal":3},"notifications":{"status":"ready","importantTotal":7}})";
}

// Adds nothing to the fixture but a suite name. Each test gets a fresh service, keychain and
// manager, so request counts start at zero.
class Operations : public AuthFixture {};

// ---- status writes and call actions

TEST_F(Operations, StatusWriteRefusedWith403IsNotAllowedWithoutARefresh) {
  sign_in();
  service_.script("PUT", std::string(kStatusPath), ScriptedAnswer::error(403, "forbidden", "no"));
  EXPECT_EQ(run(auth_->status_write("open")), StatusWriteOutcome::NotAllowed);
  // sign_in() itself costs one refresh, so 1 means the 403 caused none. A forced refresh would
  // make it 2.
  EXPECT_EQ(count("POST", kRefreshPath), 1U) << "only the sign-in's refresh";
  EXPECT_EQ(auth_->state(), SessionState::SignedIn);
}

TEST_F(Operations, StatusWrite401Then403IsNotAllowedAfterOneForcedRefresh) {
  sign_in();
  // The first PUT uses up the single 401, which leaves the scripted 403 for the retry.
  service_.fail_unauthorized("PUT", std::string(kStatusPath), 1);
  service_.script("PUT", std::string(kStatusPath), ScriptedAnswer::error(403, "forbidden", "no"));
  EXPECT_EQ(run(auth_->status_write("open")), StatusWriteOutcome::NotAllowed);
  EXPECT_EQ(count("POST", kRefreshPath), 2U);
  // The first send and its retry. A refusal of the retry is final, so there is no third PUT.
  EXPECT_EQ(count("PUT", kStatusPath), 2U);
  EXPECT_TRUE(store_->peek(kRefreshTokenKey));
}

TEST_F(Operations, StatusWrite401TwiceSignsOutAndForgetsTheRefreshToken) {
  sign_in();
  // Both the first send and the retry are refused, while the refresh between them succeeds. The
  // sign-out therefore carries the status write's reason and not one of the refresh.
  service_.fail_unauthorized("PUT", std::string(kStatusPath), 2);
  EXPECT_EQ(run(auth_->status_write("open")), StatusWriteOutcome::SignedOut);
  EXPECT_EQ(auth_->state(), SessionState::SignedOut);
  EXPECT_EQ(auth_->sign_out_reason(), reason::kStatusWrite);
  EXPECT_FALSE(store_->peek(kRefreshTokenKey));
  EXPECT_FALSE(auth_->has_access_token());
}

// An expired access token is what a 401 usually means: the forced refresh renews it and
// the retry goes through, instead of a sign-out.
TEST_F(Operations, AnExpiredAccessTokenIsRenewedNotSignedOut) {
  sign_in();
  // Read before the expiry, so that the check below can tell a renewed token from the old one.
  const auto old_token = auth_->api().current_token();
  service_.expire_access_tokens();
  // An empty status clears the override with a DELETE, where a named one is sent as a PUT. The two
  // DELETEs counted below are the refused one and its retry.
  EXPECT_EQ(run(auth_->status_write(std::nullopt)), StatusWriteOutcome::Written);
  EXPECT_EQ(count("DELETE", kStatusPath), 2U);
  EXPECT_NE(auth_->api().current_token(), old_token);
  EXPECT_EQ(auth_->state(), SessionState::SignedIn);
  EXPECT_TRUE(store_->peek(kRefreshTokenKey));
}

TEST_F(Operations, CallActionWithoutTokenOrKeychainItemSendsNothing) {
  // There was no sign-in, so the action first needs a refresh, and that finds nothing in the
  // keychain. The sign-out is decided locally, and its reason is the refresh's, not the call
  // action's.
  EXPECT_EQ(run(auth_->call_action("call-1", CallAction::Decline)), CallActionOutcome::SignedOut);
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(auth_->state(), SessionState::SignedOut);
  EXPECT_EQ(auth_->sign_out_reason(), reason::kRefreshNotFound);
}

TEST_F(Operations, CallActionDeclinesTheRightCall) {
  sign_in();
  const auto call_id = service_.ring(user_.user_id, {}, false);
  EXPECT_EQ(run(auth_->call_action(call_id, CallAction::Decline)), CallActionOutcome::Success);
  EXPECT_EQ(service_.call_state(call_id), devservice::CallState::Declined);
  // The session is still good here, so the outcome is Failed and not SignedOut: the id is at
  // fault, not the token.
  EXPECT_EQ(run(auth_->call_action("..", CallAction::Accept)), CallActionOutcome::Failed);
}

// ---- realtime ticket and catch-up

TEST_F(Operations, TicketAfterTwo401sSignsOutWithItsReason) {
  sign_in();
  // A first ticket that succeeds shows that the later refusal comes from the two 401s and not from
  // the setup.
  auto ticket = run(auth_->create_realtime_ticket());
  ASSERT_TRUE(ticket);
  EXPECT_FALSE(ticket->empty());

  service_.fail_unauthorized("POST", std::string(kTicketPath), 2);
  auto refused = run(auth_->create_realtime_ticket());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TicketFailure::SignedOut);
  EXPECT_EQ(auth_->auth_reason_word(), reason::kRealtimeTicket);
  EXPECT_FALSE(store_->peek(kRefreshTokenKey));
}

TEST_F(Operations, TicketServerErrorIsTransientWithoutRefresh) {
  sign_in();
  // Only a 401 leads to a renewal. A 500 says nothing about the token, so the refresh count stays
  // at the sign-in's 1 and the caller may try again later.
  service_.script("POST", std::string(kTicketPath), ScriptedAnswer::error(500, "internal", "boom"));
  auto ticket = run(auth_->create_realtime_ticket());
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error(), TicketFailure::Transient);
  EXPECT_EQ(count("POST", kRefreshPath), 1U);
  EXPECT_EQ(auth_->state(), SessionState::SignedIn);
}

TEST_F(Operations, CatchUpKeepsUnreadItemsInOrder) {
  service_.add_notification(user_.user_id, {.id = "n-1"}, false);
  service_.add_notification(user_.user_id, {.id = "n-2", .read = true}, false);
  service_.add_notification(user_.user_id, {.id = "n-3"}, false);
  sign_in();
  auto page = run(auth_->fetch_notification_catch_up());
  ASSERT_TRUE(page);
  // Three were added and n-2 is already read, which leaves two. The one added last comes first:
  // n-3, then n-1.
  ASSERT_EQ(page->items.size(), 2U);
  EXPECT_EQ(page->items[0].id, "n-3");
  EXPECT_EQ(page->items[1].id, "n-1");
  const auto requests = service_.requests_to("GET", kNotificationsPath);
  ASSERT_EQ(requests.size(), 1U);
  // The whole query is compared, so an extra parameter, such as a filter for unread items, would
  // fail here.
  EXPECT_EQ(requests[0].query, "limit=10");
}

// A keyring that cannot be read (no session bus to reach it, or locked) is not the network:
// the link and the catch-up say so, and nobody is signed out.
TEST_F(Operations, AnUnusableKeyringIsNamedAsSuch) {
  // The token is put in the keychain without signing in. With no access token in memory, each
  // operation has to load it, and so meets the fault.
  keep_refresh_token();
  store_->set_faults({.load = "no session bus"});
  auto ticket = run(auth_->create_realtime_ticket());
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error(), TicketFailure::KeyringUnavailable);
  auto page = run(auth_->fetch_notification_catch_up());
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), CatchUpFetchFailure::KeyringUnavailable);
  EXPECT_NE(auth_->state(), SessionState::SignedOut);
}

TEST_F(Operations, CatchUpWithoutOrganizationIsAnEmptySuccess) {
  sign_in();
  // This error code marks a user who has not chosen an organization yet. There is nothing to catch
  // up on, so the 403 becomes an empty page instead of a failure.
  service_.script("GET", std::string(kNotificationsPath),
                  ScriptedAnswer::error(403, "org.organization_required", "choose one"));
  auto page = run(auth_->fetch_notification_catch_up());
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->items.empty());
  EXPECT_FALSE(page->has_more);
}

TEST_F(Operations, CatchUpAfterTwo401sSignsOut) {
  sign_in();
  service_.fail_unauthorized("GET", std::string(kNotificationsPath), 2);
  auto page = run(auth_->fetch_notification_catch_up());
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), CatchUpFetchFailure::SignedOut);
  EXPECT_EQ(auth_->sign_out_reason(), reason::kCatchUp);
}

// ---- desktop state

TEST_F(Operations, DesktopStateReadyThenOfflineForAnotherMember) {
  sign_in();
  auto first = run(auth_->fetch_state());
  ASSERT_TRUE(std::holds_alternative<DesktopStateReady>(first));

  const auto org = user_.organization_ids.front();
  // The three answers are used in the order queued, one per fetch. All are 200s, so Offline comes
  // from checking the body against the session and not from an HTTP error.
  service_.script("GET", std::string(kDesktopStatePath), ScriptedAnswer::json(200, desktop_state_body(1, org, "m-x")));
  service_.script("GET", std::string(kDesktopStatePath), ScriptedAnswer::json(200, desktop_state_body(2, org, "m-x")));
  // The member is the user's own here, so the organization is what does not fit the session.
  service_.script("GET", std::string(kDesktopStatePath),
                  ScriptedAnswer::json(200, desktop_state_body(1, "other-org", user_.member_ids.front())));
  EXPECT_TRUE(std::holds_alternative<desktop_state::Offline>(run(auth_->fetch_state()))) << "another member";
  EXPECT_TRUE(std::holds_alternative<desktop_state::Offline>(run(auth_->fetch_state()))) << "version 2";
  EXPECT_TRUE(std::holds_alternative<desktop_state::Offline>(run(auth_->fetch_state()))) << "another organization";
}

// The steps share one manager and build on each other: each leaves the session in the state that
// the next one starts from, so their order matters.
TEST_F(Operations, DesktopStateMapsRefreshOutcomes) {
  EXPECT_TRUE(std::holds_alternative<desktop_state::SignedOut>(run(auth_->fetch_state())));

  // The first fetch ended signed out. A token placed in the keychain afterwards is still looked
  // for by the next fetch, which is why the load fault shows.
  keep_refresh_token();
  store_->set_faults({.load = "locked"});
  EXPECT_TRUE(std::holds_alternative<desktop_state::SecureStorageUnavailable>(run(auth_->fetch_state())));

  // With the keychain readable again the refresh reaches the service and gets the 503. The token
  // may still be good, so the session is Degraded and not signed out.
  store_->set_faults({});
  service_.script("POST", std::string(kRefreshPath), ScriptedAnswer::error(503, "busy", "later"));
  EXPECT_TRUE(std::holds_alternative<desktop_state::Offline>(run(auth_->fetch_state())));
  EXPECT_EQ(auth_->state(), SessionState::Degraded);

  // The refresh now gets a normal answer, so the fetch goes on to the state request, and the 403
  // there decides the result.
  service_.script("GET", std::string(kDesktopStatePath),
                  ScriptedAnswer::error(403, "org.organization_required", "choose"));
  EXPECT_TRUE(std::holds_alternative<desktop_state::OrganizationRequired>(run(auth_->fetch_state())));

  // The fetch and its retry are both refused, with a successful refresh between them, so the
  // reason is the state fetch's.
  service_.fail_unauthorized("GET", std::string(kDesktopStatePath), 2);
  EXPECT_TRUE(std::holds_alternative<desktop_state::SignedOut>(run(auth_->fetch_state())));
  EXPECT_EQ(auth_->sign_out_reason(), reason::kState);
}

// ---- organization switch

TEST_F(Operations, OrganizationSelectNeverRefreshesOrSignsOut) {
  sign_in();
  // One 401 is enough, because the switch does not retry: it comes back as a plain "api" error
  // with the session and the stored token kept.
  service_.fail_unauthorized("POST", "/api/v1/auth/organization/select", 1);
  auto selected = run(auth_->select_organization(user_.organization_ids.front()));
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error().code(), "api");
  EXPECT_EQ(count("POST", kRefreshPath), 1U);
  EXPECT_EQ(auth_->state(), SessionState::SignedIn);
  EXPECT_TRUE(store_->peek(kRefreshTokenKey));

  // The switch moves the scope on before its request, whatever the organization.
  const auto before = auth_->scope().generation;
  // The single 401 is used up, so this one succeeds. The generation was read after the failed
  // attempt, and it rises by exactly one although the organization is the same.
  ASSERT_TRUE(run(auth_->select_organization(user_.organization_ids.front())));
  EXPECT_EQ(auth_->scope().generation, before + 1);
  EXPECT_EQ(auth_->scope().organization_id, user_.organization_ids.front());
}

TEST_F(Operations, OrganizationSelectWithoutATokenGoesWithoutBearer) {
  // Nobody is signed in. The request still goes out, without an Authorization header, and the
  // service's refusal is returned without trying a refresh.
  auto selected = run(auth_->select_organization("org-unknown"));
  ASSERT_FALSE(selected);
  const auto requests = service_.requests_to("POST", "/api/v1/auth/organization/select");
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(count("POST", kRefreshPath), 0U);
}

TEST_F(Operations, OrganizationSwitchLockIsHeldUntilTheGuardGoes) {
  auto first = run(auth_->begin_organization_switch());
  auto second = start(auth_->begin_organization_switch());
  // The runtime has one thread, so once settle() returns the second switch has run up to the lock.
  // Without it, the timeout below could just mean that it had not started.
  settle();
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  // Here release() gives the lock up, which lets the second switch through. It differs from
  // std::unique_lock::release(), which only detaches from the mutex.
  first.release();
  EXPECT_TRUE(finish(second).owns_lock());
}

// ---- logout

TEST_F(Operations, LogoutWithAnEmptyKeychainSendsNothingAndSignsOut) {
  // With no stored token there is nothing to revoke, hence no request, yet the user's reason is
  // still recorded.
  ASSERT_TRUE(run(auth_->logout()));
  EXPECT_EQ(count("POST", kLogoutPath), 0U);
  EXPECT_EQ(auth_->state(), SessionState::SignedOut);
  EXPECT_EQ(auth_->sign_out_reason(), reason::kUserLogout);
}

TEST_F(Operations, LogoutRevokesTheTokenAndAFailedDeleteKeepsTheSession) {
  sign_in();
  const auto token = *store_->peek(kRefreshTokenKey);
  // Only the delete fails. Ending the session while the token stayed in the keychain would let the
  // next refresh sign the user in again, so the logout reports the error and changes nothing
  // locally.
  store_->set_faults({.remove = "locked"});
  auto failed = run(auth_->logout());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "secure_store");
  EXPECT_EQ(auth_->state(), SessionState::SignedIn);
  EXPECT_TRUE(auth_->has_access_token());

  store_->set_faults({});
  ASSERT_TRUE(run(auth_->logout()));
  // This is the token read before the first attempt, so the failed logout did not replace it.
  EXPECT_EQ(service_.refresh_token_state(token), devservice::RefreshTokenState::Revoked);
  EXPECT_FALSE(store_->peek(kRefreshTokenKey));
  EXPECT_FALSE(auth_->has_access_token());
}

// ---- the races that the refresh lock closes

// Without the lock the logout would finish first and the refresh would then store its
// rotated token and sign the user back in.
TEST_F(Operations, ARefreshInFlightCannotSignTheUserBackInAfterLogout) {
  keep_refresh_token();
  auto hold = std::make_shared<devservice::Hold>();
  service_.script("POST", std::string(kRefreshPath), ScriptedAnswer::held(hold));
  auto refresh = start(auth_->refresh_access_token(false));
  // The refresh must have reached the service, and so hold the lock, before the logout starts;
  // otherwise the logout could go first.
  ASSERT_TRUE(hold->wait_arrived(1, 5s));
  auto logout = start(auth_->logout());
  // Queued behind the refresh, or (were there no lock) on its way to the service.
  ASSERT_TRUE(brisel::test::eventually(
      [&] { return auth_->waiting_for_refresh_lock() > 0 || count("POST", kLogoutPath) > 0; }));
  EXPECT_EQ(count("POST", kLogoutPath), 0U) << "the logout waits for the refresh";
  hold->release();

  // Both succeed, in order: the refresh stores its rotated token and signs in, then the logout
  // takes the lock and removes it all.
  EXPECT_TRUE(finish(refresh));
  EXPECT_TRUE(finish(logout));
  EXPECT_EQ(auth_->state(), SessionState::SignedOut);
  EXPECT_EQ(auth_->sign_out_reason(), reason::kUserLogout);
  EXPECT_FALSE(auth_->has_access_token());
  EXPECT_FALSE(store_->peek(kRefreshTokenKey));
  // The logout told the service about the rotated token, not the spent one.
  const auto logouts = service_.requests_to("POST", kLogoutPath);
  ASSERT_EQ(logouts.size(), 1U);
}

// Without the lock the old session's refresh, answered last, would overwrite the new
// sign-in's refresh token in the keychain.
TEST_F(Operations, AnOldSessionsRefreshCannotOverwriteANewSignIn) {
  // A second user in another organization, so that the scope's organization shows whose session
  // won.
  auto second_org = service_.add_user({.email = "bo@brisel.test", .display_name = "Bo", .organization_names = {"B"}});
  keep_refresh_token();
  auto hold = std::make_shared<devservice::Hold>();
  service_.script("POST", std::string(kRefreshPath), ScriptedAnswer::held(hold));
  auto refresh = start(auth_->refresh_access_token(false));
  ASSERT_TRUE(hold->wait_arrived(1, 5s));

  auto url = auth_->begin_login_for_path("/messages");
  ASSERT_TRUE(url);
  const auto grant = service_.approve_authorize_url(second_org.user_id, *url);
  ASSERT_TRUE(grant);
  auto callback = start(auth_->handle_callback({*grant, auth_->pending_login()->state}));
  // The refresh is answered only once the sign-in has its own answer and waits on the lock
  // (or, were there no lock, has kept its session already).
  ASSERT_TRUE(brisel::test::eventually([&] {
    return auth_->waiting_for_refresh_lock() > 0 || callback.wait_for(0s) == std::future_status::ready;
  }));
  // Opened only now, so the old session's refresh finishes first and the waiting sign-in then
  // replaces what it stored.
  hold->release();

  EXPECT_TRUE(finish(refresh));
  auto done = finish(callback);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, "/messages");
  EXPECT_EQ(auth_->scope().organization_id, second_org.organization_ids.front());
  // The keychain holds the new session's token: a refresh with it lands in the new organization.
  ASSERT_TRUE(run(auth_->refresh_access_token(true)));
  // A forced refresh uses the token in the keychain. Had the old session's token been left there,
  // the scope would be back in the first user's organization.
  EXPECT_EQ(auth_->scope().organization_id, second_org.organization_ids.front());
}

TEST_F(Operations, ARefreshRunsToItsEndWhenItsCallerIsCancelled) {
  const auto first = keep_refresh_token();
  auto hold = std::make_shared<devservice::Hold>();
  service_.script("POST", std::string(kRefreshPath), ScriptedAnswer::held(hold));
  asio::cancellation_signal cancel;
  // Spawned directly and not through start(), because the cancellation slot has to be bound to the
  // completion token.
  auto caller = asio::co_spawn(io_, auth_->refresh_access_token(false),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(hold->wait_arrived(1, 5s));
  // Emitted on the runtime thread, since a cancellation signal must not be used while the
  // operation runs on another thread.
  asio::post(io_, [&] { cancel.emit(asio::cancellation_type::terminal); });
  // The gate is still closed, so the caller gives up before the refresh has its answer.
  EXPECT_THROW(finish(caller), boost::system::system_error);
  hold->release();

  // The next refresh queues behind the first and finds its token.
  EXPECT_TRUE(run(auth_->refresh_access_token(false)));
  // The second call is not forced, so it accepts the access token that the first one obtained and
  // sends nothing.
  EXPECT_EQ(count("POST", kRefreshPath), 1U);
  EXPECT_EQ(auth_->state(), SessionState::SignedIn);
  const auto rotated = store_->peek(kRefreshTokenKey);
  ASSERT_TRUE(rotated);
  // The service has already spent the first token by rotating it. Had the cancellation dropped the
  // answer, the keychain would hold only the spent one.
  EXPECT_NE(*rotated, first);
  EXPECT_EQ(service_.refresh_token_state(*rotated), devservice::RefreshTokenState::Active);
}

// ---- sign-in completion

TEST_F(Operations, CallbackCompletesTheSignIn) {
  auto url = auth_->begin_login_for_path(std::nullopt);
  ASSERT_TRUE(url);
  // Kept in a variable because the pending sign-in is gone once the callback succeeds, and the
  // replay below needs it.
  const auto state = auth_->pending_login()->state;
  const auto grant = service_.approve_authorize_url(user_.user_id, *url);
  ASSERT_TRUE(grant);

  // A wrong state is refused before the exchange and leaves the sign-in pending, so a stray
  // callback cannot spoil the real one. The single exchange counted below confirms it.
  auto mismatch = run(auth_->handle_callback({*grant, state + "x"}));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code(), "state_mismatch");
  EXPECT_TRUE(auth_->pending_login());

  const auto generation = auth_->scope().generation;
  auto done = run(auth_->handle_callback({*grant, state}));
  ASSERT_TRUE(done) << done.error().code();
  // No path was given at the start, so the default one is returned.
  EXPECT_EQ(*done, "/dashboard");
  EXPECT_EQ(auth_->state(), SessionState::SignedIn);
  EXPECT_EQ(auth_->scope().generation, generation + 1);
  EXPECT_FALSE(auth_->pending_login());
  const auto stored = store_->peek(kRefreshTokenKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ(service_.refresh_token_state(*stored), devservice::RefreshTokenState::Active);

  const auto exchange = service_.requests_to("POST", "/api/v1/auth/desktop/exchange");
  ASSERT_EQ(exchange.size(), 1U);
  EXPECT_EQ(exchange[0].header("Authorization"), std::nullopt);
  // Matched as raw text, so it relies on the body being written without spaces.
  EXPECT_NE(exchange[0].body.find(R"("devicePlatform":"macos")"), std::string::npos);

  // The same grant and state again: the sign-in was consumed by the success, so there is nothing
  // left to match.
  auto again = run(auth_->handle_callback({*grant, state}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "no_pending_login");
}

TEST_F(Operations, CallbackFailuresConsumeTheSignInAndLeaveTheSession) {
  auto url = auth_->begin_login_for_path("/calls");
  const auto grant = service_.approve_authorize_url(user_.user_id, *url);
  // The exchange succeeds but its refresh token cannot be stored. The sign-in is then refused as a
  // whole, with no access token kept in memory, and the state stays as it was at the start.
  store_->set_faults({.store = "locked"});
  auto refused = run(auth_->handle_callback({*grant, auth_->pending_login()->state}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "secure_store");
  EXPECT_EQ(auth_->state(), SessionState::Unknown);
  EXPECT_FALSE(auth_->has_access_token());
  EXPECT_FALSE(auth_->pending_login());

  store_->set_faults({});
  // The failure consumed the first sign-in, so a new one has to be started.
  url = auth_->begin_login_for_path(std::nullopt);
  // The state is right and the grant is not, so this passes the state check and is refused by the
  // service.
  auto bad = run(auth_->handle_callback({"not-a-grant", auth_->pending_login()->state}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "api");
  EXPECT_FALSE(auth_->pending_login());
  EXPECT_FALSE(store_->peek(kRefreshTokenKey));
}

}  // namespace
}  // namespace brisel::auth::test
