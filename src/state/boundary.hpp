// The one timer that fetches the desktop state again shortly after the member's presence
// status is due to change, so that the menu, the badge and the next timer follow it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "auth/scope.hpp"
#include "state/reconcile_trigger.hpp"

namespace brisel::state {

// What the scheduler needs of the session owner.
class ScopeSource {
 public:
  virtual ~ScopeSource() = default;

  [[nodiscard]] virtual auth::AuthScope scope() const = 0;

  // Runs the action under the session lock, and only while the given scope's generation is
  // the session's current one; answers whether it ran.
  virtual bool if_scope_current(const auth::AuthScope& scope, const std::function<void()>& action) = 0;
};

struct BoundaryOptions {
  // How long after the announced transition the fetch runs, so that the service has
  // surely moved on by then.
  std::chrono::milliseconds margin{50};
};

namespace boundary {

// A wire value in unsigned milliseconds as a signed duration; values beyond its range mean
// "practically never" and become the largest one instead of wrapping into the past.
[[nodiscard]] std::chrono::milliseconds saturating_milliseconds(std::uint64_t ms) noexcept;

// now + delay + margin, with a negative delay read as zero and every overflow saturating
// at the latest representable instant.
[[nodiscard]] std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                                   std::chrono::milliseconds delay,
                                                                   std::chrono::milliseconds margin) noexcept;

}  // namespace boundary

class BoundaryScheduler {
 public:
  // Called from the timer's executor with ReconcileTrigger::Boundary when a timer fires for
  // a scope that is still current.
  using ReconcileRequest = std::function<void(ReconcileTrigger)>;

  BoundaryScheduler(const boost::asio::any_io_executor& executor, std::shared_ptr<ScopeSource> scopes,
                    ReconcileRequest reconcile, BoundaryOptions options = {});
  // Forgets the pending timer without touching the executor, which may already be gone; a
  // timer that still wakes finds its generation outdated and does nothing.
  ~BoundaryScheduler();

  BoundaryScheduler(const BoundaryScheduler&) = delete;
  BoundaryScheduler& operator=(const BoundaryScheduler&) = delete;

  // Replaces the pending timer with one for next_transition (none when absent), but only
  // while scope is the session's current scope; a stale scope changes nothing.
  void schedule(const auth::AuthScope& scope, std::optional<std::chrono::milliseconds> next_transition);

  // Removes the pending timer. Takes only the scheduler's own lock, so it may be called
  // under the session lock.
  void invalidate();

  [[nodiscard]] std::uint64_t generation() const noexcept;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace brisel::state
