/*
 * Tracks a single fetch slot that moves from Idle to Scheduled to InFlight and back, with its
 * state guarded by one mutex. request hands out the slot, mark_started confirms the grant once its
 * delay has passed, and finish records the outcome and answers with idle, an immediate rerun or a
 * paced retry. FetchGrant wraps the last two steps; if it is destroyed before finish, it calls
 * abandon and passes any fetch still owed to the follow-up callback. Nothing here starts a fetch
 * or a timer: callers act on the returned decisions.
 */
#include "state/coordinator.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "support/crypto.hpp"

namespace brisel::state {

namespace {

[[nodiscard]] bool same_generation(const std::optional<auth::AuthScope>& served, const auth::AuthScope& given) {
  return served && served->generation == given.generation;
}

// A time point later than now counts as zero elapsed, so the result is never negative.
[[nodiscard]] SteadyClock::duration elapsed_since(SteadyClock::time_point since, SteadyClock::time_point now) {
  return now > since ? now - since : SteadyClock::duration::zero();
}

[[nodiscard]] bool succeeded_within(const coordinator::Inner& inner, SteadyClock::duration window,
                                    SteadyClock::time_point now) {
  // The bound is strict: with a 15 s window, a success 14.9 s ago is fresh and one exactly 15 s
  // ago is not.
  return inner.last_success && elapsed_since(*inner.last_success, now) < window;
}

// Triggers that only make sense when nothing is running: a second connection or retry while
// a fetch is in flight adds nothing that fetch will not already see.
[[nodiscard]] bool refused_while_in_flight(ReconcileTrigger trigger) {
  switch (trigger) {
    case ReconcileTrigger::Startup:
    case ReconcileTrigger::Authority:
    case ReconcileTrigger::Recovery:
    case ReconcileTrigger::Event:
    case ReconcileTrigger::Boundary:
    case ReconcileTrigger::Manual:
      return false;
    // Connected, Trailing, Retry and OfflineFallback end up here.
    default:
      return true;
  }
}

// Saturates, because wrapping to zero would make exhausted retries look unused.
void add_failure(coordinator::Inner& inner) {
  if (inner.failures != UINT32_MAX) ++inner.failures;
}

}  // namespace

std::string_view skip_word(const RequestDecision& decision) noexcept {
  switch (decision.kind) {
    case RequestDecision::Kind::Run:
      return {};
    case RequestDecision::Kind::Coalesced:
      return "coalesced";
    case RequestDecision::Kind::Skipped:
      break;
  }
  switch (decision.reason) {
    case SkipReason::InFlight:
      return "in_flight";
    case SkipReason::Fresh:
      return "fresh";
    case SkipReason::RetriesExhausted:
      return "retries_exhausted";
  }
  return "in_flight";
}

double coordinator::random_jitter() noexcept {
  try {
    const auto bytes = support::random_bytes(sizeof(std::uint64_t));
    if (!bytes) return 0.0;
    std::uint64_t value = 0;
    std::memcpy(&value, bytes->data(), sizeof value);
    // Keeps the last three decimal digits: 12345 gives 345, hence 0.345.
    return static_cast<double>(value % 1000) / 1000.0;
  } catch (...) {
    return 0.0;
  }
}

StateCoordinator::StateCoordinator(JitterSource jitter) : jitter_(std::move(jitter)) {}

RequestDecision StateCoordinator::request(const auth::AuthScope& scope, ReconcileTrigger trigger, bool socket_healthy,
                                          SteadyClock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!same_generation(inner_.scope, scope)) {
    // Any difference in generation discards the phase, failures and last success together, so the
    // checks below start from a blank state and the request is granted.
    inner_ = coordinator::Inner{};
    inner_.scope = scope;
  } else if (inner_.phase == FetchPhase::Scheduled) {
    // Folding in does not shorten a delay already granted: a Manual request arriving during an
    // Event's 250 ms waits with it.
    return RequestDecision::coalesced();
  } else if (inner_.phase == FetchPhase::InFlight) {
    if (refused_while_in_flight(trigger)) return RequestDecision::skipped(SkipReason::InFlight);
    // A flag rather than a count: however many requests arrive during the fetch, finish answers
    // with one rerun.
    inner_.trailing = true;
    return RequestDecision::coalesced();
  }

  switch (trigger) {
    case ReconcileTrigger::Connected:
    case ReconcileTrigger::OfflineFallback:
      if (succeeded_within(inner_, kConnectedFreshness, now)) return RequestDecision::skipped(SkipReason::Fresh);
      break;
    case ReconcileTrigger::Recovery:
      // With an unhealthy socket, recovery fetches however recent the last success is.
      if (socket_healthy && succeeded_within(inner_, kRecoveryFreshness, now)) {
        return RequestDecision::skipped(SkipReason::Fresh);
      }
      break;
    case ReconcileTrigger::Retry:
      // Four failures still allow a retry; the fifth exceeds kMaxRetries, so a run of failures is
      // one first fetch plus four retries.
      if (inner_.failures > kMaxRetries) return RequestDecision::skipped(SkipReason::RetriesExhausted);
      break;
    default:
      break;
  }
  inner_.phase = FetchPhase::Scheduled;
  // The slot stays Scheduled during the event delay, so a burst of events within it folds into one
  // fetch.
  return RequestDecision::run(trigger == ReconcileTrigger::Event ? SteadyClock::duration(kEventDelay)
                                                                 : SteadyClock::duration::zero());
}

bool StateCoordinator::mark_started(const auth::AuthScope& scope) {
  std::lock_guard lock(mutex_);
  if (!same_generation(inner_.scope, scope) || inner_.phase != FetchPhase::Scheduled) return false;
  inner_.phase = FetchPhase::InFlight;
  return true;
}

FinishDecision StateCoordinator::finish(const auth::AuthScope& scope, StateFetchOutcome outcome,
                                        SteadyClock::time_point now) {
  std::uint32_t failures = 0;
  {
    std::lock_guard lock(mutex_);
    // A late result from a replaced generation must not touch the state that now belongs to
    // another one.
    if (!same_generation(inner_.scope, scope)) return FinishDecision::idle();
    inner_.phase = FetchPhase::Idle;
    switch (outcome) {
      case StateFetchOutcome::Fetched:
        inner_.last_success = now;
        inner_.failures = 0;
        break;
      case StateFetchOutcome::Settled:
        // Forgetting the last success keeps a later Connected or Recovery request from being
        // skipped as fresh.
        inner_.last_success.reset();
        inner_.failures = 0;
        break;
      case StateFetchOutcome::Failed:
        add_failure(inner_);
        break;
    }
    // Comes before the retry check, so a waiting request gets its rerun at once even after a
    // failure, which has already been counted.
    if (std::exchange(inner_.trailing, false)) return FinishDecision::rerun_now();
    if (outcome != StateFetchOutcome::Failed || inner_.failures > kMaxRetries) return FinishDecision::idle();
    failures = inner_.failures;
  }
  // The jitter source is the caller's code; it runs outside the lock.
  return FinishDecision::retry_after(back_off(failures));
}

SteadyClock::duration StateCoordinator::back_off(std::uint32_t failures) const noexcept {
  // Callers pass 1 to 4, giving a base of 2, 4, 8 or 16 s. Three failures with jitter 0.5 give 8 s
  // plus 2 s, so 10 s.
  const auto base = std::chrono::seconds(std::int64_t{1} << failures);
  const auto spread = std::chrono::round<std::chrono::nanoseconds>(
      std::chrono::duration<double>(static_cast<double>(base.count()) * 0.5 * clamped_jitter()));
  return base + spread;
}

FinishDecision StateCoordinator::abandon(const auth::AuthScope& scope) noexcept {
  std::uint32_t failures = 0;
  {
    std::lock_guard lock(mutex_);
    if (!same_generation(inner_.scope, scope) || inner_.phase == FetchPhase::Idle) return FinishDecision::idle();
    // Requests coalesced into a grant that never started are owed as much as a trailing one;
    // a fetch that died in flight is a failed one, retried like any other.
    bool owed = inner_.phase == FetchPhase::Scheduled || inner_.trailing;
    if (inner_.phase == FetchPhase::InFlight) {
      add_failure(inner_);
      owed = owed || inner_.failures <= kMaxRetries;
    }
    inner_.phase = FetchPhase::Idle;
    inner_.trailing = false;
    if (!owed) return FinishDecision::idle();
    // Paced like a failed fetch, so that a task that keeps failing cannot spin; the owed
    // fetch is never dropped, however many failures came before.
    failures = std::clamp<std::uint32_t>(inner_.failures, 1, kMaxRetries);
  }
  return FinishDecision::retry_after(back_off(failures));
}

void StateCoordinator::set_abandoned_follow_up(AbandonedFollowUp follow_up) {
  std::lock_guard lock(mutex_);
  abandoned_follow_up_ = std::move(follow_up);
}

void StateCoordinator::follow_up_abandoned(const auth::AuthScope& scope,
                                           const FinishDecision& decision) const noexcept {
  AbandonedFollowUp follow_up;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock but called after it is freed, so the callback can call request without
    // deadlocking on the non-recursive mutex.
    follow_up = abandoned_follow_up_;
  }
  if (!follow_up) return;
  try {
    follow_up(scope, decision);
  } catch (...) {
    // Nobody is left to tell: the next trigger fetches again.
  }
}

bool StateCoordinator::has_fresh_state(const auth::AuthScope& scope, SteadyClock::duration max_age,
                                       SteadyClock::time_point now) const {
  std::lock_guard lock(mutex_);
  return same_generation(inner_.scope, scope) && succeeded_within(inner_, max_age, now);
}

void StateCoordinator::invalidate() {
  std::lock_guard lock(mutex_);
  // Clearing the scope makes mark_started return false and finish return idle for an outstanding
  // grant. The jitter source and follow-up callback live outside Inner and survive.
  inner_ = coordinator::Inner{};
}

coordinator::Inner StateCoordinator::snapshot() const {
  std::lock_guard lock(mutex_);
  return inner_;
}

double StateCoordinator::clamped_jitter() const noexcept {
  if (!jitter_) return 0.0;
  double j = 0.0;
  try {
    j = jitter_();
  } catch (...) {
    return 0.0;
  }
  // NaN needs its own test: it fails both range comparisons and would otherwise reach the back-off
  // arithmetic.
  if (std::isnan(j) || j < 0.0) return 0.0;
  return j > 1.0 ? 1.0 : j;
}

FetchGrant& FetchGrant::operator=(FetchGrant&& other) noexcept {
  if (this != &other) {
    // Must run before the members are overwritten, since it gives back the old grant using the old
    // scope_.
    release();
    coordinator_ = std::move(other.coordinator_);
    scope_ = std::move(other.scope_);
    started_ = other.started_;
  }
  return *this;
}

bool FetchGrant::mark_started() {
  if (!coordinator_ || started_) return false;
  started_ = coordinator_->mark_started(scope_);
  // A withdrawn grant is disarmed so that the destructor does not abandon a slot it no longer
  // holds.
  if (!started_) coordinator_.reset();
  return started_;
}

FinishDecision FetchGrant::finish(StateFetchOutcome outcome, SteadyClock::time_point now) {
  if (!coordinator_) return FinishDecision::idle();
  // Disarms first, so the destructor will not abandon a finished fetch; the local pointer keeps
  // the coordinator alive through the call.
  auto coordinator = std::exchange(coordinator_, nullptr);
  return coordinator->finish(scope_, outcome, now);
}

void FetchGrant::release() noexcept {
  auto coordinator = std::exchange(coordinator_, nullptr);
  if (!coordinator) return;
  const auto decision = coordinator->abandon(scope_);
  if (decision.kind != FinishDecision::Kind::Idle) coordinator->follow_up_abandoned(scope_, decision);
}

}  // namespace brisel::state
