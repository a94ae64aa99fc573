/*
 * Drives StateCoordinator through its cycle of request, mark_started and finish, passing time in
 * as an argument and mostly fixing the jitter, so decisions compare exactly. A request is granted,
 * folded into a fetch already granted, or skipped; a grant moves the phase to Scheduled, starting
 * it to InFlight, and finishing it back to Idle with a rerun, a retry delay or nothing to follow.
 * The scope's generation ties these calls together, and calls with an outdated one must change
 * nothing. The FetchGrant tests cover the guard that returns an unfinished grant when it is
 * destroyed and passes any fetch still owed to a follow-up callback.
 */
#include "state/coordinator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brisel::state {
namespace {

using namespace std::chrono_literals;
using Kind = RequestDecision::Kind;
using T = ReconcileTrigger;

// The two scopes differ in generation alone, so telling them apart rests on that number.
const auth::AuthScope kScope{"org-1", 1};
const auth::AuthScope kNextScope{"org-1", 2};
// Set well after the clock's epoch, so that a test can also step back in time, as the -5 s
// freshness row does.
const SteadyClock::time_point kT0 = SteadyClock::time_point{} + 1000s;

// Puts a readable decision into failure messages.
std::string describe(const RequestDecision& d) {
  switch (d.kind) {
    case Kind::Run:
      return "Run(" + std::to_string(d.delay.count()) + "ns)";
    case Kind::Coalesced:
      return "Coalesced";
    case Kind::Skipped:
      return "Skipped(" + std::string(skip_word(d)) + ")";
  }
  return "?";
}

class CoordinatorTest : public ::testing::Test {
 protected:
  double jitter = 0.0;
  // Reads the member at each call. At 0.0 the back-off delays are exactly 2, 4, 8 and 16 s.
  StateCoordinator coordinator{[this] { return jitter; }};

  // One complete fetch for the scope, ending with the outcome at the given time.
  FinishDecision fetch(StateFetchOutcome outcome, SteadyClock::time_point at, T trigger = T::Startup,
                       const auth::AuthScope& scope = kScope) {
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void. Request and finish share one time, so a success is dated exactly at the given moment.
    const auto decision = coordinator.request(scope, trigger, false, at);
    EXPECT_EQ(decision.kind, Kind::Run) << describe(decision);
    EXPECT_TRUE(coordinator.mark_started(scope));
    return coordinator.finish(scope, outcome, at);
  }

  // Uses the manual trigger because it is granted even right after a success. A failed ASSERT here
  // leaves this helper but not the calling test.
  void enter_in_flight(const auth::AuthScope& scope = kScope) {
    ASSERT_EQ(coordinator.request(scope, T::Manual, false, kT0).kind, Kind::Run);
    ASSERT_TRUE(coordinator.mark_started(scope));
  }
};

// The answers one trigger must get in two phases. The Scheduled phase needs no column, since there
// the answer is the same for every row.
struct TriggerRow {
  T trigger;
  RequestDecision idle;       // no success yet, nothing running
  RequestDecision in_flight;  // a fetch has started
  // Whether a request during a running fetch leaves a rerun owed, which finish then reports.
  bool sets_trailing;
};

// In flight, the rows fall into two groups: triggers that may bring news the running fetch has
// missed are coalesced and owe a rerun, the rest are skipped. Event alone is granted with a delay,
// 250 ms. The codes 10 and 255 stand for values without an enumerator, which behave like the
// skipped group.
const std::vector<TriggerRow> kTriggerRows = {
    {T::Startup, RequestDecision::run(0ms), RequestDecision::coalesced(), true},
    {T::Authority, RequestDecision::run(0ms), RequestDecision::coalesced(), true},
    {T::Connected, RequestDecision::run(0ms), RequestDecision::skipped(SkipReason::InFlight), false},
    {T::Recovery, RequestDecision::run(0ms), RequestDecision::coalesced(), true},
    {T::Event, RequestDecision::run(250ms), RequestDecision::coalesced(), true},
    {T::Boundary, RequestDecision::run(0ms), RequestDecision::coalesced(), true},
    {T::Manual, RequestDecision::run(0ms), RequestDecision::coalesced(), true},
    {T::Trailing, RequestDecision::run(0ms), RequestDecision::skipped(SkipReason::InFlight), false},
    {T::Retry, RequestDecision::run(0ms), RequestDecision::skipped(SkipReason::InFlight), false},
    {T::OfflineFallback, RequestDecision::run(0ms), RequestDecision::skipped(SkipReason::InFlight), false},
    {static_cast<T>(10), RequestDecision::run(0ms), RequestDecision::skipped(SkipReason::InFlight), false},
    {static_cast<T>(255), RequestDecision::run(0ms), RequestDecision::skipped(SkipReason::InFlight), false},
};

TEST_F(CoordinatorTest, EachTriggerInEachPhase) {
  for (const auto& row : kTriggerRows) {
    SCOPED_TRACE(std::string(trigger_word(row.trigger)) + " code " + std::to_string(trigger_code(row.trigger)));

    // Idle, with a first-ever request: nothing is fresh yet.
    StateCoordinator idle([] { return 0.0; });
    // A new coordinator for each row keeps one trigger's state from reaching the next. With no
    // success recorded, even the triggers with a freshness window are granted.
    const auto first = idle.request(kScope, row.trigger, true, kT0);
    EXPECT_EQ(first, row.idle) << describe(first);
    EXPECT_EQ(idle.snapshot().phase, FetchPhase::Scheduled);

    // Scheduled: everything folds into the granted fetch, and no rerun is owed.
    const auto scheduled = idle.request(kScope, row.trigger, true, kT0);
    // This includes triggers that are skipped once the fetch is in flight: a fetch that has not
    // started yet will still serve them.
    EXPECT_EQ(scheduled, RequestDecision::coalesced()) << describe(scheduled);
    EXPECT_FALSE(idle.snapshot().trailing);
    EXPECT_EQ(idle.snapshot().phase, FetchPhase::Scheduled);

    // In flight.
    ASSERT_TRUE(idle.mark_started(kScope));
    const auto running = idle.request(kScope, row.trigger, true, kT0);
    EXPECT_EQ(running, row.in_flight) << describe(running);
    EXPECT_EQ(idle.snapshot().trailing, row.sets_trailing);
    EXPECT_EQ(idle.snapshot().phase, FetchPhase::InFlight);
    // The flag set while running decides the answer: an owed rerun is asked for at once, otherwise
    // nothing follows the success.
    EXPECT_EQ(idle.finish(kScope, StateFetchOutcome::Fetched, kT0),
              row.sets_trailing ? FinishDecision::rerun_now() : FinishDecision::idle());
  }
}

struct FreshnessRow {
  const char* name;
  T trigger;
  bool socket_healthy;
  SteadyClock::duration since_success;
  RequestDecision expected;
};

// The window excludes its end: at 15 s less a nanosecond a connected request is still fresh, at 15
// s it runs. For recovery the socket matters: 30 s after a success it runs with the socket down
// but is skipped with it up, where the window lasts 60 s. A request dated before the success
// counts as fresh.
TEST_F(CoordinatorTest, FreshnessGateAfterASuccess) {
  const auto fresh = RequestDecision::skipped(SkipReason::Fresh);
  const auto run = RequestDecision::run(0ms);
  const std::vector<FreshnessRow> rows = {
      {"connected just below 15 s", T::Connected, false, 14900ms, fresh},
      {"connected at 15 s", T::Connected, false, 15s, run},
      {"connected at 15 s less a nanosecond", T::Connected, false, 15s - 1ns, fresh},
      {"fallback just below 15 s", T::OfflineFallback, false, 14900ms, fresh},
      {"fallback at 15 s", T::OfflineFallback, false, 15s, run},
      {"recovery 30 s, socket down", T::Recovery, false, 30s, run},
      {"recovery 30 s, socket up", T::Recovery, true, 30s, fresh},
      {"recovery 59.9 s, socket up", T::Recovery, true, 59900ms, fresh},
      {"recovery 60 s, socket up", T::Recovery, true, 60s, run},
      {"recovery 60 s, socket down", T::Recovery, false, 60s, run},
      {"connected with the clock behind the success", T::Connected, false, -5s, fresh},
      {"startup is never fresh", T::Startup, true, 0s, run},
      {"boundary is never fresh", T::Boundary, true, 0s, run},
      {"event is never fresh", T::Event, true, 1s, RequestDecision::run(250ms)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StateCoordinator c([] { return 0.0; });
    ASSERT_EQ(c.request(kScope, T::Startup, false, kT0).kind, Kind::Run);
    ASSERT_TRUE(c.mark_started(kScope));
    // Dates the success at kT0, the point from which each row's offset is counted.
    ASSERT_EQ(c.finish(kScope, StateFetchOutcome::Fetched, kT0), FinishDecision::idle());

    const auto decision = c.request(kScope, row.trigger, row.socket_healthy, kT0 + row.since_success);
    EXPECT_EQ(decision, row.expected) << describe(decision);
    // A skipped request must leave the gate open, so the phase stays Idle.
    EXPECT_EQ(c.snapshot().phase, decision.kind == Kind::Run ? FetchPhase::Scheduled : FetchPhase::Idle);
  }
}

TEST_F(CoordinatorTest, SettledForgetsTheLastSuccess) {
  ASSERT_EQ(fetch(StateFetchOutcome::Fetched, kT0), FinishDecision::idle());
  // Uses the manual trigger because the success one second earlier must not block this fetch.
  ASSERT_EQ(fetch(StateFetchOutcome::Settled, kT0 + 1s, T::Manual), FinishDecision::idle());
  // Two seconds after the fetched result this would be inside the 15 s window; it runs because the
  // settled outcome cleared that success.
  EXPECT_EQ(coordinator.request(kScope, T::Connected, true, kT0 + 2s), RequestDecision::run(0ms));
}

struct BackoffRow {
  double jitter;
  std::vector<SteadyClock::duration> delays;
};

// The delay doubles with each failure from 2 s, and the jitter adds up to half of it: base * (1 +
// jitter / 2). With 0.999 the first delay is 2 s * 1.4995 = 2999 ms and the fourth 16 s * 1.4995 =
// 23992 ms.
TEST_F(CoordinatorTest, RetriesBackOffFourTimesThenStop) {
  const std::vector<BackoffRow> rows = {
      {0.0, {2s, 4s, 8s, 16s}},
      {0.999, {2999ms, 5998ms, 11996ms, 23992ms}},
      {0.5, {2500ms, 5s, 10s, 20s}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.jitter);
    StateCoordinator c([&row] { return row.jitter; });
    auto trigger = T::Startup;
    for (const auto expected : row.delays) {
      ASSERT_EQ(c.request(kScope, trigger, false, kT0).kind, Kind::Run);
      ASSERT_TRUE(c.mark_started(kScope));
      EXPECT_EQ(c.finish(kScope, StateFetchOutcome::Failed, kT0), FinishDecision::retry_after(expected));
      // The first attempt comes from startup, the following ones from the retry that the previous
      // finish asked for.
      trigger = T::Retry;
    }
    // Four failures are on record here, so the fourth retry is still granted. Its failure is the
    // fifth and gets no further delay.
    ASSERT_EQ(c.request(kScope, T::Retry, false, kT0), RequestDecision::run(0ms));
    ASSERT_TRUE(c.mark_started(kScope));
    EXPECT_EQ(c.finish(kScope, StateFetchOutcome::Failed, kT0), FinishDecision::idle());
    EXPECT_EQ(c.snapshot().failures, 5u);

    // From five failures on a retry request is refused, and the refusal must not occupy the gate.
    EXPECT_EQ(c.request(kScope, T::Retry, false, kT0), RequestDecision::skipped(SkipReason::RetriesExhausted));
    EXPECT_EQ(c.snapshot().phase, FetchPhase::Idle);
  }
}

TEST_F(CoordinatorTest, ExhaustedRetriesResumeAfterAnotherTriggerSucceeds) {
  // The manual trigger is not held back by the failure count, so it can push the count past the
  // limit where a retry could not.
  for (int i = 0; i < 5; ++i) (void)fetch(StateFetchOutcome::Failed, kT0, T::Manual);
  ASSERT_EQ(coordinator.request(kScope, T::Retry, false, kT0).kind, Kind::Skipped);

  // A sixth failure through another trigger neither retries nor wraps the count.
  EXPECT_EQ(fetch(StateFetchOutcome::Failed, kT0, T::Manual), FinishDecision::idle());
  EXPECT_EQ(coordinator.snapshot().failures, 6u);

  // A success through any granted trigger resets the count, which opens the way for retries again.
  EXPECT_EQ(fetch(StateFetchOutcome::Fetched, kT0, T::Manual), FinishDecision::idle());
  EXPECT_EQ(coordinator.snapshot().failures, 0u);
  // Asked at the very moment of the success, so this also shows that a retry is not subject to the
  // freshness window.
  EXPECT_EQ(coordinator.request(kScope, T::Retry, false, kT0), RequestDecision::run(0ms));
}

TEST_F(CoordinatorTest, RealJitterStaysInTheDocumentedRanges) {
  const std::vector<std::pair<SteadyClock::duration, SteadyClock::duration>> ranges = {
      {2s, 2999ms}, {4s, 5998ms}, {8s, 11996ms}, {16s, 23992ms}};
  for (int round = 0; round < 50; ++round) {
    // Built without a source, so the coordinator supplies its own jitter.
    StateCoordinator c;
    // Each pair holds the delay at jitter 0 and at 0.999, the largest value random_jitter is
    // expected to give. The failures add up within one coordinator, so the pairs must stay in
    // back-off order.
    for (const auto& [low, high] : ranges) {
      ASSERT_EQ(c.request(kScope, T::Retry, false, kT0).kind, Kind::Run);
      ASSERT_TRUE(c.mark_started(kScope));
      const auto d = c.finish(kScope, StateFetchOutcome::Failed, kT0);
      ASSERT_EQ(d.kind, FinishDecision::Kind::RetryAfter);
      EXPECT_GE(d.delay, low);
      EXPECT_LE(d.delay, high);
    }
  }
}

TEST(RandomJitter, ThousandthsFromZeroTo0999) {
  bool saw_nonzero = false;
  for (int i = 0; i < 500; ++i) {
    const double j = coordinator::random_jitter();
    ASSERT_GE(j, 0.0);
    ASSERT_LE(j, 0.999);
    const double thousandths = j * 1000.0;
    // The tolerance is for binary rounding: a decimal thousandth times 1000 need not be an exact
    // integer.
    EXPECT_NEAR(thousandths, std::round(thousandths), 1e-6);
    saw_nonzero = saw_nonzero || j > 0.0;
  }
  // Guards against a source stuck at zero, which would pass the checks inside the loop.
  EXPECT_TRUE(saw_nonzero);
}

// Values below the range act as 0 and give 2 s; values above it act as 1 and give 2 s * 1.5 = 3 s.
// A NaN, a throwing source and an empty one also fall back to 0, so a broken source costs the
// spread but not the retry.
TEST(JitterClamp, OutOfRangeOrBrokenSourcesGiveTheEnds) {
  struct Row {
    const char* name;
    StateCoordinator::JitterSource source;
    SteadyClock::duration first_retry;
  };
  const std::vector<Row> rows = {
      {"-3.0", [] { return -3.0; }, 2s},
      {"7.5", [] { return 7.5; }, 3s},
      {"NaN", [] { return std::numeric_limits<double>::quiet_NaN(); }, 2s},
      {"+inf", [] { return std::numeric_limits<double>::infinity(); }, 3s},
      {"-inf", [] { return -std::numeric_limits<double>::infinity(); }, 2s},
      {"throws", []() -> double { throw std::runtime_error("no entropy"); }, 2s},
      {"empty", StateCoordinator::JitterSource{}, 2s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StateCoordinator c(row.source);
    ASSERT_EQ(c.request(kScope, T::Startup, false, kT0).kind, Kind::Run);
    ASSERT_TRUE(c.mark_started(kScope));
    EXPECT_EQ(c.finish(kScope, StateFetchOutcome::Failed, kT0), FinishDecision::retry_after(row.first_retry));
  }
}

// Follows one rerun from start to end. Two requests arrive while the fetch runs, yet they owe a
// single rerun, because the debt is a flag and not a count.
TEST_F(CoordinatorTest, EventWhileInFlightOwesOneRerun) {
  EXPECT_EQ(coordinator.request(kScope, T::Event, false, kT0), RequestDecision::run(250ms));
  EXPECT_EQ(coordinator.request(kScope, T::Event, false, kT0), RequestDecision::coalesced());
  ASSERT_TRUE(coordinator.mark_started(kScope));
  EXPECT_EQ(coordinator.request(kScope, T::Event, false, kT0), RequestDecision::coalesced());
  EXPECT_EQ(coordinator.request(kScope, T::Manual, false, kT0), RequestDecision::coalesced());

  EXPECT_EQ(coordinator.finish(kScope, StateFetchOutcome::Fetched, kT0 + 1s), FinishDecision::rerun_now());
  // finish has already cleared the flag, so its return value is the sole notice of the rerun; a
  // caller that drops it loses the fetch.
  EXPECT_FALSE(coordinator.snapshot().trailing);
  // The rerun is asked for with the trailing trigger, which the fresh success must not block.
  EXPECT_EQ(coordinator.request(kScope, T::Trailing, true, kT0 + 1s), RequestDecision::run(0ms));
  ASSERT_TRUE(coordinator.mark_started(kScope));
  // No request came during the rerun, so the chain ends here.
  EXPECT_EQ(coordinator.finish(kScope, StateFetchOutcome::Fetched, kT0 + 2s), FinishDecision::idle());
}

// Trailing and retry requests follow from an earlier fetch's outcome. If they set the flag, a
// running fetch would owe a rerun nobody asked for; if they cleared it, a real debt would be lost.
TEST_F(CoordinatorTest, TrailingAndRetryWhileInFlightLeaveTheFlagAsItWas) {
  for (const bool owed : {false, true}) {
    for (const auto trigger : {T::Trailing, T::Retry}) {
      SCOPED_TRACE(std::string(trigger_word(trigger)) + (owed ? " with a rerun owed" : ""));
      StateCoordinator c([] { return 0.0; });
      ASSERT_EQ(c.request(kScope, T::Startup, false, kT0).kind, Kind::Run);
      ASSERT_TRUE(c.mark_started(kScope));
      if (owed) {
        // A boundary request during the fetch is what makes the rerun owed in the second half of
        // the cases.
        ASSERT_EQ(c.request(kScope, T::Boundary, false, kT0), RequestDecision::coalesced());
      }
      EXPECT_EQ(c.request(kScope, trigger, false, kT0), RequestDecision::skipped(SkipReason::InFlight));
      EXPECT_EQ(c.snapshot().trailing, owed);
    }
  }
}

TEST_F(CoordinatorTest, AFailureWithARerunOwedRerunsAndStillCounts) {
  enter_in_flight();
  ASSERT_EQ(coordinator.request(kScope, T::Manual, false, kT0), RequestDecision::coalesced());
  // The owed rerun takes precedence over the back-off delay of 2 s that a first failure would
  // otherwise get.
  EXPECT_EQ(coordinator.finish(kScope, StateFetchOutcome::Failed, kT0), FinishDecision::rerun_now());
  EXPECT_EQ(coordinator.snapshot().failures, 1u);
  // This is the second failure in a row, so the delay is 4 s; had the first not been counted, it
  // would be 2 s.
  EXPECT_EQ(fetch(StateFetchOutcome::Failed, kT0, T::Trailing), FinishDecision::retry_after(4s));
}

// The old scope leaves behind a success, a running fetch and an owed rerun. The first request of
// the new generation must discard these, and late calls from the old fetch must not disturb what
// replaced them.
TEST_F(CoordinatorTest, NewGenerationWhileInFlightStartsAfresh) {
  ASSERT_EQ(fetch(StateFetchOutcome::Fetched, kT0), FinishDecision::idle());
  enter_in_flight();
  ASSERT_EQ(coordinator.request(kScope, T::Manual, false, kT0), RequestDecision::coalesced());

  // The new scope has no success of its own yet, so even a connected request runs.
  EXPECT_EQ(coordinator.request(kNextScope, T::Connected, false, kT0 + 1s), RequestDecision::run(0ms));
  const auto before = coordinator.snapshot();
  EXPECT_EQ(before.scope, kNextScope);
  EXPECT_EQ(before.phase, FetchPhase::Scheduled);
  EXPECT_FALSE(before.trailing);
  EXPECT_FALSE(before.last_success);

  // The old fetch still reports in, but its scope no longer matches, so it gets a refusal and an
  // idle answer.
  EXPECT_FALSE(coordinator.mark_started(kScope));
  EXPECT_EQ(coordinator.finish(kScope, StateFetchOutcome::Failed, kT0 + 2s), FinishDecision::idle());
  // The old scope did fetch two seconds ago, but its success went with the scope.
  EXPECT_FALSE(coordinator.has_fresh_state(kScope, 60s, kT0 + 2s));
  const auto after = coordinator.snapshot();
  EXPECT_EQ(after.phase, FetchPhase::Scheduled);
  // The late failure of the old fetch must not count against the new generation.
  EXPECT_EQ(after.failures, 0u);
  EXPECT_TRUE(coordinator.mark_started(kNextScope));
}

TEST_F(CoordinatorTest, InvalidateWhileInFlightDropsTheResult) {
  enter_in_flight();
  coordinator.invalidate();
  // No scope is held after invalidate, so even the scope that was granted the fetch no longer
  // matches and its success is not recorded.
  EXPECT_EQ(coordinator.finish(kScope, StateFetchOutcome::Fetched, kT0), FinishDecision::idle());
  const auto inner = coordinator.snapshot();
  EXPECT_FALSE(inner.scope);
  EXPECT_FALSE(inner.last_success);
  EXPECT_EQ(inner.phase, FetchPhase::Idle);
  EXPECT_FALSE(coordinator.has_fresh_state(kScope, 60s, kT0));
  // A recorded success would have made this request fresh and skipped it.
  EXPECT_EQ(coordinator.request(kScope, T::Connected, false, kT0), RequestDecision::run(0ms));
}

TEST_F(CoordinatorTest, MarkStartedOncePerGrant) {
  ASSERT_EQ(coordinator.request(kScope, T::Startup, false, kT0).kind, Kind::Run);
  // A call with the wrong scope is refused without using up the grant, which the right scope can
  // still start.
  EXPECT_FALSE(coordinator.mark_started(kNextScope));
  EXPECT_TRUE(coordinator.mark_started(kScope));
  // The phase is already InFlight, so a second start is refused and two tasks cannot both run on
  // one grant.
  EXPECT_FALSE(coordinator.mark_started(kScope));
  EXPECT_EQ(coordinator.snapshot().phase, FetchPhase::InFlight);
}

// A state is fresh while its age is strictly below the limit: 59.9 s passes for 60 s, exactly 60 s
// does not. For the same reason a limit of zero is not met even at the moment of the success.
TEST_F(CoordinatorTest, HasFreshStateEdges) {
  EXPECT_FALSE(coordinator.has_fresh_state(kScope, 60s, kT0));
  ASSERT_EQ(fetch(StateFetchOutcome::Fetched, kT0), FinishDecision::idle());
  EXPECT_TRUE(coordinator.has_fresh_state(kScope, 60s, kT0 + 59900ms));
  EXPECT_FALSE(coordinator.has_fresh_state(kScope, 60s, kT0 + 60s));
  EXPECT_FALSE(coordinator.has_fresh_state(kNextScope, 60s, kT0));
  EXPECT_FALSE(coordinator.has_fresh_state(kScope, 0s, kT0));
}

TEST(SkipWord, NamesEachAnswer) {
  // A granted run has no skip word and yields an empty string, while a coalesced request gets a
  // word although it carries no skip reason.
  EXPECT_EQ(skip_word(RequestDecision::run(0ms)), "");
  EXPECT_EQ(skip_word(RequestDecision::coalesced()), "coalesced");
  EXPECT_EQ(skip_word(RequestDecision::skipped(SkipReason::InFlight)), "in_flight");
  EXPECT_EQ(skip_word(RequestDecision::skipped(SkipReason::Fresh)), "fresh");
  EXPECT_EQ(skip_word(RequestDecision::skipped(SkipReason::RetriesExhausted)), "retries_exhausted");
}

// The guard that gives a grant back when its fetch never reports.
class FetchGrantTest : public ::testing::Test {
 protected:
  // The members declared below are initialised before this body runs, so the coordinator already
  // exists. The callback captures the fixture, which outlives the grants because they are local to
  // the tests.
  FetchGrantTest() {
    coordinator->set_abandoned_follow_up([this](const auth::AuthScope& scope, const FinishDecision& decision) {
      follow_ups.emplace_back(scope, decision);
    });
  }

  std::shared_ptr<StateCoordinator> coordinator = std::make_shared<StateCoordinator>([] { return 0.0; });
  std::vector<std::pair<auth::AuthScope, FinishDecision>> follow_ups;

  // FetchGrant does not ask for permission itself, so the request has to be granted first; the
  // guard then takes over giving it back.
  FetchGrant grant(T trigger = T::Startup, const auth::AuthScope& scope = kScope) {
    EXPECT_EQ(coordinator->request(scope, trigger, false, kT0).kind, Kind::Run);
    return FetchGrant(coordinator, scope);
  }
};

// Requests folded into a scheduled grant are owed its fetch: dropping the grant frees the
// gate and hands that fetch to the follow-up, after the back-off.
TEST_F(FetchGrantTest, ATaskDroppedBeforeStartingFreesTheGateAndStillOwesItsFetch) {
  { auto g = grant(); }
  const auto inner = coordinator->snapshot();
  EXPECT_EQ(inner.phase, FetchPhase::Idle);
  // The fetch never started, so nothing counts as failed, yet the follow-up still waits the first
  // back-off step.
  EXPECT_EQ(inner.failures, 0u);
  ASSERT_EQ(follow_ups.size(), 1u);
  EXPECT_EQ(follow_ups[0].first, kScope);
  EXPECT_EQ(follow_ups[0].second, FinishDecision::retry_after(2s));
  EXPECT_EQ(coordinator->request(kScope, T::Manual, false, kT0), RequestDecision::run(0ms));
}

TEST_F(FetchGrantTest, AnExceptionDuringTheFetchCountsAsAFailureAndKeepsTheOwedRerun) {
  // Takes the grant by value, so the exception destroys it while the fetch is in flight, with no
  // call to finish.
  auto fetch_that_throws = [](FetchGrant g) {
    ASSERT_TRUE(g.mark_started());
    throw std::runtime_error("unexpected");
  };
  auto g = grant();
  ASSERT_EQ(coordinator->request(kScope, T::Boundary, false, kT0), RequestDecision::coalesced());
  EXPECT_THROW(fetch_that_throws(std::move(g)), std::runtime_error);

  const auto inner = coordinator->snapshot();
  EXPECT_EQ(inner.phase, FetchPhase::Idle);
  EXPECT_EQ(inner.failures, 1u);
  EXPECT_FALSE(inner.trailing) << "owed to the follow-up now, not to a finish that never comes";
  ASSERT_EQ(follow_ups.size(), 1u);
  // A regular finish would answer an owed rerun with rerun_now; after an abandoned fetch it is
  // delayed, here by the first step of 2 s.
  EXPECT_EQ(follow_ups[0].second, FinishDecision::retry_after(2s));
  EXPECT_EQ(coordinator->request(kScope, T::Trailing, false, kT0), RequestDecision::run(0ms));
}

// A fetch that died in flight failed: it is retried like one, until retries run out.
TEST_F(FetchGrantTest, AFetchThatDiesInFlightIsRetriedWhileRetriesRemain) {
  for (std::uint32_t failures = 1; failures <= 6; ++failures) {
    {
      // Uses the manual trigger after the first round, since a retry would be refused once five
      // failures are on record.
      auto g = grant(failures == 1 ? T::Startup : T::Manual);
      ASSERT_TRUE(g.mark_started());
    }
    EXPECT_EQ(coordinator->snapshot().failures, failures);
  }
  const std::vector<FinishDecision> expected = {FinishDecision::retry_after(2s), FinishDecision::retry_after(4s),
                                                FinishDecision::retry_after(8s), FinishDecision::retry_after(16s)};
  // Six fetches die but four follow-ups arrive: the fifth and sixth failures are past the retry
  // limit and owe no rerun.
  ASSERT_EQ(follow_ups.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(follow_ups[i].second, expected[i]) << i;
}

// However many failures came before, an owed rerun is paced, never dropped.
TEST_F(FetchGrantTest, AnOwedRerunAfterManyFailuresWaitsTheLongestBackOff) {
  for (int i = 0; i < 6; ++i) {
    auto g = grant(i == 0 ? T::Startup : T::Manual);
    ASSERT_TRUE(g.mark_started());
    // Finishing normally uses the grant up, so these six failures reach the count without calling
    // the follow-up.
    static_cast<void>(g.finish(StateFetchOutcome::Failed, kT0));
  }
  auto g = grant(T::Manual);
  ASSERT_TRUE(g.mark_started());
  // Makes a rerun owed. Without it, a seventh failure would lead to no follow-up at all.
  ASSERT_EQ(coordinator->request(kScope, T::Event, false, kT0), RequestDecision::coalesced());
  { auto gone = std::move(g); }
  ASSERT_EQ(follow_ups.size(), 1u);
  // The step stays at the fourth and longest one, 16 s with jitter 0.
  EXPECT_EQ(follow_ups[0].second, FinishDecision::retry_after(16s));
}

TEST(CoordinatorAbandon, StaleOrIdleGrantsAnswerIdle) {
  StateCoordinator coordinator([] { return 0.0; });
  // Nothing has been granted yet, so there is nothing to give back.
  EXPECT_EQ(coordinator.abandon(kScope), FinishDecision::idle());
  ASSERT_EQ(coordinator.request(kNextScope, T::Manual, false, kT0).kind, Kind::Run);
  // The live grant belongs to the newer generation, so abandoning the older scope must leave it
  // scheduled.
  EXPECT_EQ(coordinator.abandon(kScope), FinishDecision::idle());
  EXPECT_EQ(coordinator.snapshot().phase, FetchPhase::Scheduled);
}

TEST_F(FetchGrantTest, AFinishedGrantLeavesTheNextOneAlone) {
  auto g = grant();
  ASSERT_TRUE(g.mark_started());
  EXPECT_EQ(g.finish(StateFetchOutcome::Fetched, kT0), FinishDecision::idle());
  EXPECT_FALSE(g.armed());
  // The second grant has the same scope as the finished one, so a scope comparison could not tell
  // them apart. What protects it is that finish disarmed the first guard.
  ASSERT_EQ(coordinator->request(kScope, T::Manual, false, kT0).kind, Kind::Run);
  { auto done = std::move(g); }
  EXPECT_EQ(coordinator->snapshot().phase, FetchPhase::Scheduled);
}

TEST_F(FetchGrantTest, AWithdrawnGrantLeavesTheNewGenerationAlone) {
  auto old = grant();
  ASSERT_EQ(coordinator->request(kNextScope, T::Authority, false, kT0).kind, Kind::Run);
  // The scope was replaced before the start, so the refusal also disarms the guard and its
  // destruction has nothing to return.
  EXPECT_FALSE(old.mark_started());
  EXPECT_FALSE(old.armed());
  { auto gone = std::move(old); }
  EXPECT_EQ(coordinator->snapshot().phase, FetchPhase::Scheduled);
  EXPECT_TRUE(coordinator->mark_started(kNextScope));
}

// Here the old guard is still armed when it is dropped, because it started before the generation
// changed. The protection comes from the coordinator, which ignores an abandoned scope that is not
// the current one.
TEST_F(FetchGrantTest, StaleGrantDroppedWhileTheNewGenerationRunsChangesNothing) {
  auto old = grant();
  ASSERT_TRUE(old.mark_started());
  auto fresh = grant(T::Authority, kNextScope);
  ASSERT_TRUE(fresh.mark_started());
  { auto gone = std::move(old); }
  EXPECT_EQ(coordinator->snapshot().phase, FetchPhase::InFlight);
  EXPECT_EQ(fresh.finish(StateFetchOutcome::Fetched, kT0), FinishDecision::idle());
  EXPECT_TRUE(coordinator->has_fresh_state(kNextScope, 60s, kT0));
}

TEST_F(FetchGrantTest, MarkStartedTwiceKeepsTheGrant) {
  auto g = grant();
  EXPECT_TRUE(g.mark_started());
  EXPECT_FALSE(g.mark_started());
  // The second start is refused because the fetch already runs, not because the grant was
  // withdrawn, so the guard must stay armed. Otherwise dropping it would leave the phase at
  // InFlight and block later fetches.
  EXPECT_TRUE(g.armed());
  { auto gone = std::move(g); }
  EXPECT_EQ(coordinator->snapshot().phase, FetchPhase::Idle);
  EXPECT_EQ(follow_ups.size(), 1u);
}

TEST_F(FetchGrantTest, MoveAssignmentGivesBackTheOverwrittenGrant) {
  auto first = grant();
  // Built without a request, so the coordinator does not know this scope as current; the test
  // needs it just as a value to move in.
  FetchGrant second(coordinator, kNextScope);
  // The guard must give back what it holds before taking over the other scope, or the grant for
  // kScope would have no owner left to free it.
  first = std::move(second);
  // The overwritten grant was the live one for kScope.
  EXPECT_EQ(coordinator->snapshot().phase, FetchPhase::Idle);
  EXPECT_EQ(first.scope(), kNextScope);
}

}  // namespace
}  // namespace brisel::state
