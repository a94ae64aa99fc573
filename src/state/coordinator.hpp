// Decides whether and when a desktop-state fetch runs: folds requests into the fetch that
// is already scheduled or running, skips fetches whose last success is recent enough for
// the trigger that asked, paces retries after failures, and serves one session scope
// generation at a time. A pure state machine: callers pass the monotonic time in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "auth/scope.hpp"
#include "state/reconcile_trigger.hpp"

namespace brisel::state {

using SteadyClock = std::chrono::steady_clock;

enum class SkipReason : std::uint8_t { InFlight = 0, Fresh = 1, RetriesExhausted = 2 };

enum class FetchPhase : std::uint8_t { Scheduled = 0, InFlight = 1, Idle = 2 };

// What one fetch reports when it ends: Fetched for a ready state, Settled for a signed-out,
// storage-unavailable or organization-required state, Failed for an offline one.
enum class StateFetchOutcome : std::uint8_t { Fetched = 0, Settled = 1, Failed = 2 };

struct RequestDecision {
  enum class Kind : std::uint8_t { Run, Coalesced, Skipped };

  Kind kind = Kind::Coalesced;
  SteadyClock::duration delay{};  // Run: wait this long, then mark_started.
  SkipReason reason{};            // Skipped only.

  [[nodiscard]] static RequestDecision run(SteadyClock::duration d) { return {Kind::Run, d, {}}; }
  [[nodiscard]] static RequestDecision coalesced() { return {Kind::Coalesced, {}, {}}; }
  [[nodiscard]] static RequestDecision skipped(SkipReason r) { return {Kind::Skipped, {}, r}; }

  friend bool operator==(const RequestDecision&, const RequestDecision&) = default;
};

struct FinishDecision {
  enum class Kind : std::uint8_t { Idle, RerunNow, RetryAfter };

  Kind kind = Kind::Idle;
  SteadyClock::duration delay{};  // RetryAfter only.

  [[nodiscard]] static FinishDecision idle() { return {Kind::Idle, {}}; }
  [[nodiscard]] static FinishDecision rerun_now() { return {Kind::RerunNow, {}}; }
  [[nodiscard]] static FinishDecision retry_after(SteadyClock::duration d) { return {Kind::RetryAfter, d}; }

  friend bool operator==(const FinishDecision&, const FinishDecision&) = default;
};

// The "reason" a request that was not granted is recorded with: "coalesced", "in_flight",
// "fresh" or "retries_exhausted"; empty for Run.
[[nodiscard]] std::string_view skip_word(const RequestDecision& decision) noexcept;

namespace coordinator {

// One of 0.000, 0.001 … 0.999 from the operating system's random source; 0.0 when the
// source fails, which only removes the jitter from the back-off.
[[nodiscard]] double random_jitter() noexcept;

struct Inner {
  std::optional<auth::AuthScope> scope;
  std::optional<SteadyClock::time_point> last_success;
  std::uint32_t failures = 0;
  bool trailing = false;
  FetchPhase phase = FetchPhase::Idle;
};

}  // namespace coordinator

class StateCoordinator {
 public:
  using JitterSource = std::function<double()>;

  static constexpr auto kEventDelay = std::chrono::milliseconds(250);
  static constexpr auto kConnectedFreshness = std::chrono::seconds(15);
  static constexpr auto kRecoveryFreshness = std::chrono::seconds(60);
  // Automatic retries stop after this many consecutive failures.
  static constexpr std::uint32_t kMaxRetries = 4;

  explicit StateCoordinator(JitterSource jitter = coordinator::random_jitter);

  StateCoordinator(const StateCoordinator&) = delete;
  StateCoordinator& operator=(const StateCoordinator&) = delete;

  [[nodiscard]] RequestDecision request(const auth::AuthScope& scope, ReconcileTrigger trigger, bool socket_healthy,
                                        SteadyClock::time_point now);

  // True when the fetch granted for this scope may go ahead now; false when the grant was
  // withdrawn (a newer generation, an invalidate) or was already started.
  [[nodiscard]] bool mark_started(const auth::AuthScope& scope);

  [[nodiscard]] FinishDecision finish(const auth::AuthScope& scope, StateFetchOutcome outcome,
                                      SteadyClock::time_point now);

  // Releases a grant whose fetch will never report: its task was destroyed or failed
  // unexpectedly. Without this every later request of the generation would be folded into
  // a fetch that no longer exists. A fetch that had started counts as failed and is retried
  // after the back-off like one, while retries remain. Requests that were folded into the
  // grant (while it was scheduled, or as the trailing request of a fetch in flight) are
  // owed a fetch whatever the failures: the answer is RetryAfter with the back-off of the
  // failures so far, or Idle when nothing is owed.
  [[nodiscard]] FinishDecision abandon(const auth::AuthScope& scope) noexcept;

  // Who carries out the fetch an abandoned grant still owes (its task is gone): called with
  // the grant's scope and the RetryAfter answer, outside the lock. Set once at start-up.
  using AbandonedFollowUp = std::function<void(const auth::AuthScope&, const FinishDecision&)>;
  void set_abandoned_follow_up(AbandonedFollowUp follow_up);
  void follow_up_abandoned(const auth::AuthScope& scope, const FinishDecision& decision) const noexcept;

  [[nodiscard]] bool has_fresh_state(const auth::AuthScope& scope, SteadyClock::duration max_age,
                                     SteadyClock::time_point now) const;

  void invalidate();

  [[nodiscard]] coordinator::Inner snapshot() const;

 private:
  [[nodiscard]] double clamped_jitter() const noexcept;
  // 2^failures seconds plus up to half of that again, by the jitter.
  [[nodiscard]] SteadyClock::duration back_off(std::uint32_t failures) const noexcept;

  JitterSource jitter_;
  AbandonedFollowUp abandoned_follow_up_;
  mutable std::mutex mutex_;
  coordinator::Inner inner_;
};

// Holds one granted fetch from the Run answer to its finish, so that every path out of the
// fetch task (an early return, an exception, the task being destroyed) gives the grant back.
class FetchGrant {
 public:
  FetchGrant(std::shared_ptr<StateCoordinator> coordinator, auth::AuthScope scope) noexcept
      : coordinator_(std::move(coordinator)), scope_(std::move(scope)) {}
  FetchGrant(FetchGrant&& other) noexcept = default;
  FetchGrant& operator=(FetchGrant&& other) noexcept;
  FetchGrant(const FetchGrant&) = delete;
  FetchGrant& operator=(const FetchGrant&) = delete;
  ~FetchGrant() { release(); }

  // False means the grant was withdrawn (the guard then has nothing left to give back) or
  // was already started (the guard keeps it until finish).
  [[nodiscard]] bool mark_started();
  [[nodiscard]] FinishDecision finish(StateFetchOutcome outcome, SteadyClock::time_point now);

  [[nodiscard]] const auth::AuthScope& scope() const noexcept { return scope_; }
  [[nodiscard]] bool armed() const noexcept { return coordinator_ != nullptr; }

 private:
  void release() noexcept;

  std::shared_ptr<StateCoordinator> coordinator_;
  auth::AuthScope scope_;
  bool started_ = false;
};

}  // namespace brisel::state
