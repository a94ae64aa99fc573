// The desktop-state reconcile without a service: what a request that is not granted
// records, the task's decisions, and how an applied state reaches the boundary timer and
// the main window.
#include "shell/reconcile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "bridge/webview_scripts.hpp"
#include "unit/tray/tray_harness.hpp"

namespace brisel::shell::reconcile {
namespace {

using namespace std::chrono_literals;
using state::FinishDecision;
using state::ReconcileTrigger;
using state::StateFetchOutcome;
using test::TrayHarness;
using test::TrayOptions;
namespace ds = auth::desktop_state;

// Builds a signed-in state with a fixed status. Leaving out the badge means no count is known,
// which the tests keep apart from a count of 0.
auth::DesktopStateReady ready(std::optional<std::uint32_t> badge = std::nullopt,
                              std::optional<std::chrono::milliseconds> next = std::nullopt) {
  auth::DesktopStateReady r;
  r.status_key = "open";
  r.badge_count = badge;
  r.next_transition = next;
  return r;
}

TEST(TrayReconcileDecisions, OutcomeBadgeAndSignedOutLikeByState) {
  struct Case {
    const char* name;
    auth::DesktopState state;
    StateFetchOutcome outcome;
    bool signed_out_like;
    std::optional<std::uint32_t> badge;
  };
  // The states that are signed-out-like settle the fetch and carry a badge of 0. Offline counts as
  // a failed fetch and gives no badge value, and ready passes on exactly what it holds, so ready()
  // gives nothing while ready(0U) gives 0.
  const std::vector<Case> cases = {
      {"signed out", ds::SignedOut{}, StateFetchOutcome::Settled, true, 0U},
      {"storage", ds::SecureStorageUnavailable{}, StateFetchOutcome::Settled, true, 0U},
      {"organization", ds::OrganizationRequired{}, StateFetchOutcome::Settled, true, 0U},
      {"offline", ds::Offline{}, StateFetchOutcome::Failed, false, std::nullopt},
      {"ready without badge", ready(), StateFetchOutcome::Fetched, false, std::nullopt},
      {"ready with 0", ready(0U), StateFetchOutcome::Fetched, false, 0U},
      {"ready with 7", ready(7U), StateFetchOutcome::Fetched, false, 7U},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fetch_outcome(c.state), c.outcome);
    EXPECT_EQ(is_signed_out_like(c.state), c.signed_out_like);
    EXPECT_EQ(badge_count(c.state), c.badge);
  }
}

TEST(TrayReconcileDecisions, AStateAppliesToItsOwnScopeOrALostSessionToASignedOutOne) {
  // The scope the fetch was started for. Each row compares it with the scope that is current when
  // the result comes in.
  const auth::AuthScope task{"org-1", 4, false};
  const auth::AuthScope same{"org-1", 4, false};
  const auth::AuthScope switched{"org-2", 5, false};
  const auth::AuthScope signed_out{std::nullopt, 5, true};
  struct Case {
    const char* name;
    auth::AuthScope current;
    auth::DesktopState state;
    bool applies;
  };
  // With the scope unchanged, either state shown applies. With another organization and
  // generation, not even a signed-out result does. Once the session is gone, SignedOut and
  // SecureStorageUnavailable still apply because they agree with it, but OrganizationRequired
  // doesn't, although it is otherwise treated as signed-out-like.
  const std::vector<Case> cases = {
      {"same generation, ready", same, ready(), true},
      {"same generation, offline", same, ds::Offline{}, true},
      {"switched, ready", switched, ready(), false},
      {"switched, signed out", switched, ds::SignedOut{}, false},
      {"session gone, signed out", signed_out, ds::SignedOut{}, true},
      {"session gone, storage", signed_out, ds::SecureStorageUnavailable{}, true},
      {"session gone, organization", signed_out, ds::OrganizationRequired{}, false},
      {"session gone, offline", signed_out, ds::Offline{}, false},
      {"session gone, ready", signed_out, ready(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(applies_to(task, c.current, c.state), c.applies);
  }
}

TEST(TrayReconcileDecisions, FollowUpIsTrailingAtOnceOrRetryAfterTheBackOff) {
  // An idle decision yields no follow-up at all, which differs from a follow-up with zero delay as
  // in the next line.
  EXPECT_EQ(follow_up(FinishDecision::idle()), std::nullopt);
  EXPECT_EQ(follow_up(FinishDecision::rerun_now()), (FollowUp{ReconcileTrigger::Trailing, {}}));
  EXPECT_EQ(follow_up(FinishDecision::retry_after(2500ms)), (FollowUp{ReconcileTrigger::Retry, 2500ms}));
}

TEST(TrayReconcile, WithoutSessionOwnerOrCoordinatorNothingHappens) {
  // Each round leaves out one of the two: the first manages the coordinator without the session
  // owner, the second the reverse.
  for (const bool without_auth : {true, false}) {
    TrayOptions options;
    options.manage_auth = !without_auth;
    options.manage_coordinator = without_auth;
    TrayHarness h(options);
    ASSERT_TRUE(h.runner->started());
    reconcile_desktop_state(h.app(), ReconcileTrigger::Manual);
    EXPECT_TRUE(h.events().empty());
    // The harness holds the coordinator even when it isn't managed by the application, so its
    // state can be read in both rounds. It must not have taken on a scope.
    EXPECT_EQ(h.coordinator->snapshot().phase, state::FetchPhase::Idle);
    EXPECT_FALSE(h.coordinator->snapshot().scope.has_value());
  }
}

// The coordinator is brought into a phase by hand (no task runs for those grants), then a
// reconcile request meets it.
TEST(TrayReconcile, ARequestThatIsNotGrantedRecordsItsTriggerAndReason) {
  // FreshSuccess and FiveFailures are finished fetches; the other two stop halfway, after the
  // grant or after the start.
  enum class Phase { Scheduled, InFlight, FreshSuccess, FiveFailures };
  struct Case {
    Phase phase;
    ReconcileTrigger trigger;
    const char* record;
  };
  // The recorded reason depends on phase and trigger together: during a running fetch a manual
  // request is recorded as coalesced, while connected and offline_fallback are recorded as
  // in_flight.
  const std::vector<Case> cases = {
      {Phase::Scheduled, ReconcileTrigger::Event, "state.request_skipped reason=coalesced trigger=event"},
      {Phase::Scheduled, ReconcileTrigger::OfflineFallback,
       "state.request_skipped reason=coalesced trigger=offline_fallback"},
      {Phase::InFlight, ReconcileTrigger::Manual, "state.request_skipped reason=coalesced trigger=manual"},
      {Phase::InFlight, ReconcileTrigger::Connected, "state.request_skipped reason=in_flight trigger=connected"},
      {Phase::InFlight, ReconcileTrigger::OfflineFallback,
       "state.request_skipped reason=in_flight trigger=offline_fallback"},
      {Phase::FreshSuccess, ReconcileTrigger::OfflineFallback,
       "state.request_skipped reason=fresh trigger=offline_fallback"},
      {Phase::FreshSuccess, ReconcileTrigger::Connected, "state.request_skipped reason=fresh trigger=connected"},
      {Phase::FiveFailures, ReconcileTrigger::Retry, "state.request_skipped reason=retries_exhausted trigger=retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    TrayHarness h;
    ASSERT_TRUE(h.runner->started());
    const auto scope = h.auth->scope();
    // One time value serves all requests and finishes of a case, so the time handed to the
    // coordinator never advances during the setup.
    const auto now = std::chrono::steady_clock::now();
    auto& coordinator = *h.coordinator;
    const int grants = c.phase == Phase::FiveFailures ? 5 : 1;
    // Walks the coordinator through request, start and finish, and breaks off early where the
    // phase asks for it. For FiveFailures the round runs five times; each new manual request must
    // still be granted, although the time given hasn't moved on since the failure.
    for (int i = 0; i < grants; ++i) {
      ASSERT_EQ(coordinator.request(scope, ReconcileTrigger::Manual, false, now).kind,
                state::RequestDecision::Kind::Run);
      if (c.phase == Phase::Scheduled) break;
      ASSERT_TRUE(coordinator.mark_started(scope));
      if (c.phase == Phase::InFlight) break;
      (void)coordinator.finish(
          scope, c.phase == Phase::FreshSuccess ? StateFetchOutcome::Fetched : StateFetchOutcome::Failed, now);
    }
    reconcile_desktop_state(h.app(), c.trigger);
    // Comparing the full list also proves that nothing else was recorded, neither by the setup by
    // hand nor by a task.
    EXPECT_EQ(h.events(), std::vector<std::string>{c.record});
  }
}

TEST(TrayReconcile, AGrantWithdrawnBeforeTheFetchEndsTheTaskWithARecord) {
  TrayHarness h;
  ASSERT_TRUE(h.runner->started());
  // A grant the coordinator never gave (or has since withdrawn) cannot start.
  state::FetchGrant grant(h.coordinator, h.auth->scope());
  // The loop takes the grant over and is run by the application, so the result is awaited through
  // the log instead of being read from a return value.
  h.app().spawn(reconciliation_loop(h.app(), h.auth, h.coordinator, std::move(grant), 0ms));
  ASSERT_TRUE(h.wait_event("state.request_abandoned"));
  // A single record means that the loop stopped at the failed start, before anything else was
  // logged.
  EXPECT_EQ(h.events(), std::vector<std::string>{"state.request_abandoned"});
}

// The fetch an abandoned grant still owed is asked for again after the back-off, as a
// trailing request, and only for the scope it was owed to.
TEST(TrayReconcile, AnAbandonedGrantsOwedFetchIsAskedForAfterTheBackOff) {
  TrayHarness h;
  ASSERT_TRUE(h.runner->started());
  const auto scope = h.auth->scope();
  // Of the three calls, the first owes nothing and the second is for a generation that isn't
  // current. The third is the one that may lead to a fetch.
  resume_abandoned(h.app(), scope, FinishDecision::idle());
  resume_abandoned(h.app(), auth::AuthScope{std::nullopt, scope.generation + 1, false},
                   FinishDecision::retry_after(2s));
  resume_abandoned(h.app(), scope, FinishDecision::retry_after(4s));
  // No session and no stored token: the owed fetch settles signed out and asks for a sign-in.
  ASSERT_TRUE(h.wait_event("auth.reauth_requested authReason=refresh_not_found trigger=tray_state_signed_out"));
  ASSERT_TRUE(h.wait_idle());
  const auto waits = h.recorded_waits();
  // The harness records the waits asked for, so the 4 s can be checked in the list.
  EXPECT_NE(std::find(waits.begin(), waits.end(), TrayHarness::Duration(4s)), waits.end());
  EXPECT_EQ(h.count_event("auth.reauth_requested authReason=refresh_not_found trigger=tray_state_signed_out"), 1u)
      << "only the fetch owed to the current scope";
}

TEST(TrayReconcile, OrganizationRequiredRoutesTheMainWindowOnceUntilAnotherStateIsApplied) {
  TrayHarness h;
  ASSERT_TRUE(h.runner->started());
  const auto scope = h.auth->scope();
  // The label is taken from the same function for the same path, so this line follows a change of
  // the label without an edit.
  const std::string navigate =
      "webview.navigate target=" + std::string(webview_events::navigation_label(kSelectOrganizationPath));
  auto navigations = [&] { return h.count_event(navigate); };

  apply_desktop_state(h.app(), *h.auth, scope, ds::OrganizationRequired{});
  EXPECT_EQ(navigations(), 1U);
  // This flag is what holds back a second navigation. It lives outside the harness, so its value
  // would outlast one application if it weren't reset.
  EXPECT_TRUE(ORG_SELECTION_ROUTED.load());
  // Without focusing: the page is only sent on, the window is not pulled forward.
  EXPECT_EQ(h.main_ops(), std::vector<std::string>{"eval"});
  ASSERT_EQ(h.main_scripts().size(), 1U);
  // The quotes belong to the search text: the path has to stand in the script as a complete
  // string, not as part of a longer address.
  EXPECT_NE(h.main_scripts()[0].find("\"/select-organization\""), std::string::npos);

  // The same state again finds the flag set, so neither a navigation record nor a script is added.
  apply_desktop_state(h.app(), *h.auth, scope, ds::OrganizationRequired{});
  EXPECT_EQ(navigations(), 1U);

  // Any other routing has to be preceded by a different state; ready clears the flag, and the next
  // OrganizationRequired navigates a second time.
  apply_desktop_state(h.app(), *h.auth, scope, ready());
  EXPECT_FALSE(ORG_SELECTION_ROUTED.load());
  apply_desktop_state(h.app(), *h.auth, scope, ds::OrganizationRequired{});
  EXPECT_EQ(navigations(), 2U);
  EXPECT_EQ(h.main_ops(), (std::vector<std::string>{"eval", "eval"}));
}

TEST(TrayReconcile, AnEarlierApplicationsRoutingDoesNotCarryOverToTheNext) {
  {
    // The inner block ends this harness before the next one is built, with the flag still set from
    // the routing.
    TrayHarness h;
    ASSERT_TRUE(h.runner->started());
    apply_desktop_state(h.app(), *h.auth, h.auth->scope(), ds::OrganizationRequired{});
    ASSERT_TRUE(ORG_SELECTION_ROUTED.load());
  }
  TrayHarness h;  // resets the flag, as every harness of an application does
  ASSERT_TRUE(h.runner->started());
  apply_desktop_state(h.app(), *h.auth, h.auth->scope(), ds::OrganizationRequired{});
  EXPECT_EQ(h.main_ops(), std::vector<std::string>{"eval"});
}

TEST(TrayReconcile, BoundaryTimerFollowsReadyIsClearedBySignedOutLikeAndKeptWhileOffline) {
  TrayHarness h;
  ASSERT_TRUE(h.runner->started());
  const auto scope = h.auth->scope();
  // Setup may already have moved the generation, so the steps below are measured as differences
  // from this value.
  const auto start = h.boundary->generation();

  apply_desktop_state(h.app(), *h.auth, scope, ready(3U, std::chrono::minutes(30)));
  EXPECT_EQ(h.boundary->generation(), start + 1);  // a timer was set

  apply_desktop_state(h.app(), *h.auth, scope, ds::Offline{});
  EXPECT_EQ(h.boundary->generation(), start + 1);  // that timer stays

  // Clearing a timer raises the generation just as setting one does, so start + 2 stands for one
  // timer set and one cleared. Offline in between must not count.
  apply_desktop_state(h.app(), *h.auth, scope, ds::OrganizationRequired{});
  EXPECT_EQ(h.boundary->generation(), start + 2);  // and goes with a state without a session

  // A scope that is no longer the session's touches no timer.
  h.auth->invalidate_scope();
  apply_desktop_state(h.app(), *h.auth, scope, ds::SecureStorageUnavailable{});
  apply_desktop_state(h.app(), *h.auth, scope, ready(1U, std::chrono::minutes(5)));
  // With a current scope the first of these states would clear the timer and the second would set
  // one. An unchanged generation shows that neither happened.
  EXPECT_EQ(h.boundary->generation(), start + 2);
}

TEST(TrayReconcile, WithoutBoundarySchedulerTheTimerStepIsSkipped) {
  TrayOptions options;
  options.manage_boundary = false;
  TrayHarness h(options);
  ASSERT_TRUE(h.runner->started());
  apply_desktop_state(h.app(), *h.auth, h.auth->scope(), ready(1U, std::chrono::minutes(5)));
  // The scheduler exists in the harness but isn't managed by the application, so applying a state
  // with a transition can't reach it and its generation stays at 0.
  EXPECT_EQ(h.boundary->generation(), 0U);
}

TEST(TrayReconcile, AppliedSignedOutAsksForReauthentication) {
  TrayHarness h;
  ASSERT_TRUE(h.runner->started());
  // Has to come before the scope is read in the next line, so that the state is applied to the
  // signed-out session and not to an earlier one. The reason given here comes back as authReason
  // in the record below.
  h.auth->mark_signed_out(auth::reason::kRefreshRejected);
  apply_desktop_state(h.app(), *h.auth, h.auth->scope(), ds::SignedOut{});
  // The badge goes first, under the session lock; then the lost session is handed over.
  const auto events = h.events();
  // Asserted instead of expected, because the next lines index the first two entries.
  ASSERT_GE(events.size(), 2U);
  EXPECT_EQ(events[0], "dock.badge_updated count=0");
  EXPECT_EQ(events[1], "auth.reauth_requested authReason=refresh_rejected trigger=tray_state_signed_out");
  // The log says count=0, but the backend gets an empty value: a count of zero removes the badge
  // instead of showing a 0. It is asked exactly once.
  EXPECT_EQ(h.runner->backend().badge_requests(), (std::vector<std::optional<std::int64_t>>{std::nullopt}));
  EXPECT_TRUE(h.auth->pending_login().has_value());
}

}  // namespace
}  // namespace brisel::shell::reconcile
