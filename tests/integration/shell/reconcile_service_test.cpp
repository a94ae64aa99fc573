// The desktop-state reconcile against the local service: what is fetched, refreshed and
// applied, how a lost session and an organization choice reach the main window, and how
// follow-ups (trailing fetch, back-off retries, scope changes) play out.
#include "shell/reconcile.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "bridge/webview_scripts.hpp"
#include "devservice/service.hpp"
#include "integration/tray/live_tray.hpp"

namespace brisel::shell::reconcile {
namespace {

using namespace std::chrono_literals;
using devservice::ScriptedAnswer;
using state::ReconcileTrigger;
using test::TrayHarness;
using test::TrayOptions;

// Both paths serve to script answers and to count requests, so they must match what the reconcile
// really calls: with a stale path a scripted answer would never be used and the counts would stay
// at 0.
constexpr const char* kStatePath = "/api/v1/me/desktop-state";
constexpr const char* kRefreshPath = "/api/v1/auth/desktop/refresh";

// Adds request counters and seeding to the live tray fixture. The harness is built in the
// constructor body because its options come from the base, which has to exist first.
struct Live : test::LiveTray {
  explicit Live(bool stored_refresh_token = true) { h = std::make_unique<TrayHarness>(options(stored_refresh_token)); }

  // The counts run over the whole life of the service, so tests compare totals: one ready fetch
  // followed by five failing ones reads as 6.
  [[nodiscard]] std::size_t state_requests() const { return service.requests_to("GET", kStatePath).size(); }
  [[nodiscard]] std::size_t refresh_requests() const { return service.requests_to("POST", kRefreshPath).size(); }

  // Starts from a fresh seed on each call, so both values are replaced together; std::nullopt
  // leaves that field out and does not keep the earlier one.
  void seed_state(std::optional<std::uint64_t> next_transition_ms, std::optional<std::uint64_t> important) {
    devservice::DesktopStateSeed seed;
    seed.next_transition_in_ms = next_transition_ms;
    seed.important_total = important;
    service.set_desktop_state(user.user_id, seed);
  }

  // One fetch for the current scope has ended and nothing more is scheduled or running.
  [[nodiscard]] bool settled_with(std::size_t gets) const {
    // The request count alone is reached while the answer is still on its way, and an idle phase
    // alone says nothing about how many fetches ran, so both are needed along with some recorded
    // outcome. The count is a lower bound: a caller that must exclude an extra fetch checks the
    // exact number itself.
    return TrayHarness::eventually([&] {
      const auto inner = h->coordinator->snapshot();
      return state_requests() >= gets && inner.phase == state::FetchPhase::Idle &&
             (inner.last_success.has_value() || inner.failures > 0 || !h->events().empty());
    });
  }
};

TEST(TrayReconcileService, WithoutTokenOrStoredRefreshTokenTheSessionIsSignedOutWithoutARequest) {
  Live live(/*stored_refresh_token=*/false);
  ASSERT_TRUE(live.h->runner->started());
  reconcile_desktop_state(live.h->app(), ReconcileTrigger::Startup);

  ASSERT_TRUE(live.h->wait_event("auth.reauth_requested authReason=refresh_not_found trigger=tray_state_signed_out"));
  ASSERT_TRUE(live.h->wait_idle());
  // Covers the refresh path as well as the state path: the missing token is noticed locally,
  // before anything is sent.
  EXPECT_TRUE(live.service.requests().empty());
  EXPECT_EQ(live.h->auth->state(), auth::SessionState::SignedOut);
  // The lost session sends the main window to the sign-in page.
  EXPECT_TRUE(live.h->auth->pending_login().has_value());
  const auto ops = live.h->main_ops();
  // Navigation reaches the main window as an evaluated script, so one "eval" means the sign-in
  // page was asked for once.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "eval"), 1);
  const auto inner = live.h->coordinator->snapshot();
  // A lost session counts neither as a success nor as a failure, so it starts no back-off.
  EXPECT_FALSE(inner.last_success.has_value());
  EXPECT_EQ(inner.failures, 0U);
}

TEST(TrayReconcileService, AReadyStateIsAppliedAndMakesTheOfflineFallbackUnnecessary) {
  Live live;
  ASSERT_TRUE(live.h->runner->started());
  // 600000 ms is ten minutes: long enough that the boundary timer is set but cannot fire during
  // the test and add a second fetch.
  live.seed_state(600000, 3);
  reconcile_desktop_state(live.h->app(), ReconcileTrigger::Startup);

  // The checks that follow do not wait, so they rely on the badge and the timer being in place by
  // the time the success can be seen.
  ASSERT_TRUE(TrayHarness::eventually([&] { return live.h->coordinator->snapshot().last_success.has_value(); }));
  // The session starts with only a refresh token, so the first fetch has to trade it for an access
  // token before its single GET.
  EXPECT_EQ(live.refresh_requests(), 1U);
  EXPECT_EQ(live.state_requests(), 1U);
  EXPECT_EQ(live.h->boundary->generation(), 1U);  // the status boundary timer is set
  EXPECT_EQ(live.h->events(), std::vector<std::string>{"dock.badge_updated count=3"});
  EXPECT_EQ(live.h->runner->backend().badge(), std::optional<std::int64_t>(3));
  EXPECT_TRUE(live.h->main_ops().empty());

  reconcile_desktop_state(live.h->app(), ReconcileTrigger::OfflineFallback);
  // Read straight after the call, without waiting: the skip is decided and recorded before
  // reconcile_desktop_state returns.
  EXPECT_EQ(live.h->events(),
            (std::vector<std::string>{"dock.badge_updated count=3",
                                      "state.request_skipped reason=fresh trigger=offline_fallback"}));
  EXPECT_EQ(live.state_requests(), 1U);
}

TEST(TrayReconcileService, AnEventWaitsItsShortDelayBeforeFetching) {
  Live live;
  ASSERT_TRUE(live.h->runner->started());
  reconcile_desktop_state(live.h->app(), ReconcileTrigger::Event);
  ASSERT_TRUE(TrayHarness::eventually([&] { return live.h->coordinator->snapshot().last_success.has_value(); }));
  // Only the event trigger brings this 250 ms wait; a start-up or manual request that succeeds
  // records none.
  EXPECT_EQ(live.h->recorded_waits(), std::vector<TrayHarness::Duration>{250ms});
  EXPECT_EQ(live.state_requests(), 1U);
}

TEST(TrayReconcileService, TheBoundaryTimerOfAReadyStateFetchesAgainThroughTheSessionOwner) {
  Live live;
  ASSERT_TRUE(live.h->runner->started());
  live.seed_state(0, std::nullopt);  // the status changes now: the timer fires after its 50 ms margin
  reconcile_desktop_state(live.h->app(), ReconcileTrigger::Startup);
  // The second schedule comes from the state that the timer's own reconcile fetched.
  ASSERT_TRUE(TrayHarness::eventually([&] { return live.h->boundary->generation() >= 2; }));
  // Every state fetched with a transition of 0 sets the timer again, so the loop would go on by
  // itself. A seed without a transition lets it run out.
  live.seed_state(std::nullopt, std::nullopt);
  // Each schedule comes from a fetched state, so generation 2 proves at least two GETs; the timer
  // may already have caused more before the new seed arrived.
  EXPECT_GE(live.state_requests(), 2U);
  // The seeds carry no important count, so the badge is left alone and the repeated fetches record
  // nothing.
  EXPECT_TRUE(live.h->events().empty());
}

TEST(TrayReconcileService, UnauthorizedAfterAForcedRefreshSignsOutAndDeletesTheStoredToken) {
  Live live;
  ASSERT_TRUE(live.h->runner->started());
  // Two refusals are needed: the first only forces a token refresh, and the second, met with the
  // new token, ends the session.
  live.service.fail_unauthorized("GET", kStatePath, 2);
  reconcile_desktop_state(live.h->app(), ReconcileTrigger::Startup);

  ASSERT_TRUE(live.h->wait_event(
      "auth.reauth_requested authReason=state_unauthorized_after_refresh trigger=tray_state_signed_out"));
  ASSERT_TRUE(live.h->wait_idle());
  EXPECT_EQ(live.state_requests(), 2U);  // never a third
  // One refresh gets the first access token, the other is forced by the first refusal.
  EXPECT_EQ(live.refresh_requests(), 2U);
  EXPECT_FALSE(live.h->store->peek(auth::kRefreshTokenKey).has_value());
  EXPECT_EQ(live.h->auth->state(), auth::SessionState::SignedOut);
  EXPECT_EQ(live.h->auth->sign_out_reason(), auth::reason::kState);
  EXPECT_TRUE(live.h->auth->pending_login().has_value());
}

TEST(TrayReconcileService, UnauthorizedThenSuccessAfterTheForcedRefreshAppliesTheState) {
  Live live;
  ASSERT_TRUE(live.h->runner->started());
  live.seed_state(600000, std::nullopt);
  // With a single refusal the sequence is refresh, GET refused, forced refresh, GET answered: two
  // requests of each kind.
  live.service.fail_unauthorized("GET", kStatePath, 1);
  reconcile_desktop_state(live.h->app(), ReconcileTrigger::Startup);

  ASSERT_TRUE(TrayHarness::eventually([&] { return live.h->coordinator->snapshot().last_success.has_value(); }));
  EXPECT_EQ(live.state_requests(), 2U);
  EXPECT_EQ(live.refresh_requests(), 2U);
  EXPECT_EQ(live.h->auth->state(), auth::SessionState::SignedIn);
  EXPECT_TRUE(live.h->store->peek(auth::kRefreshTokenKey).has_value());
  EXPECT_EQ(live.h->boundary->generation(), 1U);
  EXPECT_TRUE(live.h->events().empty());
}

TEST(TrayReconcileService, OrganizationRequiredRoutesToSelectionOnceAndAgainAfterAReadyState) {
  Live live;
  ASSERT_TRUE(live.h->runner->started());
  const std::string navigate =
      "webview.navigate target=" + std::string(webview_events::navigation_label(kSelectOrganizationPath));
  // Each call queues one answer for one GET. Once the queue is empty the service answers from its
  // own model again, which is how the third fetch gets a ready state.
  auto organization_required = [&] {
    live.service.script("GET", kStatePath,
                        ScriptedAnswer::error(403, "organization_required", "Choose an organization first."));
  };
  // The argument is the total number of GETs since the test began, not the number this call should
  // cause.
  auto fetch = [&](std::size_t gets) {
    reconcile_desktop_state(live.h->app(), ReconcileTrigger::Manual);
    ASSERT_TRUE(TrayHarness::eventually([&] {
      return live.state_requests() >= gets && live.h->coordinator->snapshot().phase == state::FetchPhase::Idle;
    }));
  };

  organization_required();
  organization_required();
  fetch(1);
  ASSERT_TRUE(live.h->wait_event(navigate));
  fetch(2);
  // The second refusal finds ORG_SELECTION_ROUTED already set and does not navigate, so a user who
  // is choosing is not sent to the page again.
  EXPECT_EQ(live.h->count_event(navigate), 1U);
  EXPECT_TRUE(ORG_SELECTION_ROUTED.load());

  fetch(3);  // the model answers: a ready state
  ASSERT_TRUE(TrayHarness::eventually([&] { return live.h->coordinator->snapshot().last_success.has_value(); }));
  // The ready state clears the flag; without that the refusal scripted next would leave the main
  // window where it is.
  EXPECT_FALSE(ORG_SELECTION_ROUTED.load());

  organization_required();
  fetch(4);
  ASSERT_TRUE(live.h->wait_event(navigate, 2));
  const auto ops = live.h->main_ops();
  EXPECT_EQ(ops, (std::vector<std::string>{"eval", "eval"}));  // never focused
  EXPECT_EQ(live.h->count_event("auth.reauth_requested"), 0U);
}

TEST(TrayReconcileService, AStateFetchedAcrossAScopeChangeIsDiscardedAndItsRetryAbandoned) {
  Live live;
  ASSERT_TRUE(live.h->runner->started());
  auto gate = std::make_shared<devservice::Hold>();
  live.service.script("GET", kStatePath, ScriptedAnswer::held(gate));
  reconcile_desktop_state(live.h->app(), ReconcileTrigger::Startup);
  // The request must have reached the service before the scope changes. Otherwise the fetch could
  // begin in the new scope and there would be nothing to discard.
  ASSERT_TRUE(gate->wait_arrived(1, 5s));
  const auto boundary_before = live.h->boundary->generation();

  live.h->auth->invalidate_scope();  // as an organization selection does
  gate->release();

  ASSERT_TRUE(live.h->wait_event("state.request_abandoned reason=scope_changed"));
  EXPECT_EQ(live.h->events(), (std::vector<std::string>{"state.response_discarded reason=scope_changed",
                                                        "state.request_abandoned reason=scope_changed"}));
  // The discarded fetch still reported to the coordinator: its failure asked for one retry.
  EXPECT_EQ(live.h->recorded_waits(), std::vector<TrayHarness::Duration>{2500ms});
  // The retry looks at the scope after its wait and gives up before sending anything, so the held
  // request stays the only one.
  EXPECT_EQ(live.state_requests(), 1U);
  EXPECT_EQ(live.h->boundary->generation(), boundary_before);
}

TEST(TrayReconcileService, OfflineKeepsTheTimerAndRetriesWithBackOffUntilTheFifthFailure) {
  Live live;
  ASSERT_TRUE(live.h->runner->started());
  live.seed_state(600000, 2);
  reconcile_desktop_state(live.h->app(), ReconcileTrigger::Startup);
  ASSERT_TRUE(TrayHarness::eventually([&] { return live.h->coordinator->snapshot().last_success.has_value(); }));
  ASSERT_EQ(live.h->boundary->generation(), 1U);

  // One answer for the manual request and one for each of its four retries; with the ready fetch
  // before them that makes six GETs.
  for (int i = 0; i < 5; ++i) live.service.script("GET", kStatePath, ScriptedAnswer::error(503, "unavailable", "down"));
  reconcile_desktop_state(live.h->app(), ReconcileTrigger::Manual);

  // The phase alone would not do, since the count of failures must also have reached 5, the point
  // after which no further retry is scheduled. Hence four waits for five failures.
  ASSERT_TRUE(TrayHarness::eventually([&] {
    const auto inner = live.h->coordinator->snapshot();
    return inner.failures == 5 && inner.phase == state::FetchPhase::Idle;
  }));
  EXPECT_EQ(live.state_requests(), 6U);
  // With the jitter fixed at 0.5 each wait is 1.25 times its base of 2, 4, 8 and 16 s.
  EXPECT_EQ(live.h->recorded_waits(), (std::vector<TrayHarness::Duration>{2500ms, 5s, 10s, 20s}));
  EXPECT_EQ(live.h->boundary->generation(), 1U);  // offline leaves the timer of the ready state
  // Offline leaves the badge of the ready state too: it was set once.
  EXPECT_EQ(live.h->events(), std::vector<std::string>{"dock.badge_updated count=2"});

  reconcile_desktop_state(live.h->app(), ReconcileTrigger::Retry);
  EXPECT_EQ(live.h->events(),
            (std::vector<std::string>{"dock.badge_updated count=2",
                                      "state.request_skipped reason=retries_exhausted trigger=retry"}));
  EXPECT_EQ(live.state_requests(), 6U);
}

TEST(TrayReconcileService, ARequestWhileAFetchIsInFlightMakesTheTaskFetchOnceMore) {
  Live live;
  ASSERT_TRUE(live.h->runner->started());
  auto gate = std::make_shared<devservice::Hold>();
  live.service.script("GET", kStatePath, ScriptedAnswer::held(gate));
  reconcile_desktop_state(live.h->app(), ReconcileTrigger::Startup);
  // Makes sure the next two requests meet a fetch in flight; a manual request made any earlier
  // would not test the coalescing.
  ASSERT_TRUE(gate->wait_arrived(1, 5s));

  // The manual request is remembered as one trailing fetch, while the offline fallback is dropped
  // because a fetch is already running. The total is therefore two GETs, not three.
  reconcile_desktop_state(live.h->app(), ReconcileTrigger::Manual);
  reconcile_desktop_state(live.h->app(), ReconcileTrigger::OfflineFallback);
  gate->release();

  ASSERT_TRUE(live.settled_with(2));
  EXPECT_EQ(live.state_requests(), 2U);
  EXPECT_TRUE(live.h->recorded_waits().empty());  // the second fetch followed at once, no back-off
  // Both skips come first because they are recorded while the answer is still held. Each of the
  // two fetches then reports the badge, even though the count stays at 0.
  EXPECT_EQ(live.h->events(),
            (std::vector<std::string>{"state.request_skipped reason=coalesced trigger=manual",
                                      "state.request_skipped reason=in_flight trigger=offline_fallback",
                                      "dock.badge_updated count=0", "dock.badge_updated count=0"}));
  EXPECT_TRUE(live.h->coordinator->snapshot().last_success.has_value());
}

}  // namespace
}  // namespace brisel::shell::reconcile
