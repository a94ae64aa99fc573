#include "state/boundary.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace brisel::state {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

std::chrono::milliseconds boundary::saturating_milliseconds(std::uint64_t ms) noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max());
  return milliseconds(static_cast<milliseconds::rep>(ms > kMax ? kMax : ms));
}

SteadyClock::time_point boundary::deadline_after(SteadyClock::time_point now, milliseconds delay,
                                                 milliseconds margin) noexcept {
  const auto zero = milliseconds::zero();
  if (delay < zero) delay = zero;
  if (margin < zero) margin = zero;
  const auto wait = delay > milliseconds::max() - margin ? milliseconds::max() : delay + margin;
  const auto latest = SteadyClock::time_point::max();
  // Compared in milliseconds: converting the wait to the clock's nanoseconds could itself
  // overflow.
  if (now >= latest || wait > std::chrono::floor<milliseconds>(latest - now)) return latest;
  return now + wait;
}

struct BoundaryScheduler::Core {
  Core(const asio::any_io_executor& executor, std::shared_ptr<ScopeSource> source, ReconcileRequest request,
       BoundaryOptions opts)
      : strand(asio::make_strand(executor)), scopes(std::move(source)), reconcile(std::move(request)), options(opts) {}

  // A timer is only ever touched on this strand: Asio timers are not safe to cancel from
  // another thread while a wait on them is in progress.
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<ScopeSource> scopes;
  ReconcileRequest reconcile;
  BoundaryOptions options;

  // Read without the lock by waking timers; only changed under the lock.
  std::atomic<std::uint64_t> generation{0};
  std::mutex mutex;
  std::shared_ptr<asio::steady_timer> pending;

  // With the lock held. The cancel may run after a timer has already woken; the
  // generation test in on_wake makes that late wake-up harmless.
  std::uint64_t replace_pending_locked(std::shared_ptr<asio::steady_timer> next) {
    const auto value = generation.fetch_add(1) + 1;
    if (auto previous = std::exchange(pending, std::move(next))) {
      asio::post(strand, [previous] { previous->cancel(); });
    }
    return value;
  }

  void on_wake(std::uint64_t timer_generation, const auth::AuthScope& scope) {
    if (generation.load() != timer_generation) return;
    // Nothing may escape into the executor's run loop; a failed request is retried by the
    // next trigger anyway.
    try {
      if (scopes->scope().generation != scope.generation) return;
      if (reconcile) reconcile(ReconcileTrigger::Boundary);
    } catch (...) {
    }
  }
};

BoundaryScheduler::BoundaryScheduler(const asio::any_io_executor& executor, std::shared_ptr<ScopeSource> scopes,
                                     ReconcileRequest reconcile, BoundaryOptions options)
    : core_(std::make_shared<Core>(executor, std::move(scopes), std::move(reconcile), options)) {}

BoundaryScheduler::~BoundaryScheduler() {
  std::lock_guard lock(core_->mutex);
  core_->generation.fetch_add(1);
  core_->pending.reset();
}

void BoundaryScheduler::schedule(const auth::AuthScope& scope, std::optional<milliseconds> next_transition) {
  auto core = core_;
  core->scopes->if_scope_current(scope, [&core, &scope, next_transition] {
    std::lock_guard lock(core->mutex);
    if (!next_transition) {
      core->replace_pending_locked(nullptr);
      return;
    }
    const auto deadline = boundary::deadline_after(SteadyClock::now(), *next_transition, core->options.margin);
    auto timer = std::make_shared<asio::steady_timer>(core->strand);
    const auto timer_generation = core->replace_pending_locked(timer);
    asio::post(core->strand, [core, timer, deadline, timer_generation, scope] {
      timer->expires_at(deadline);
      timer->async_wait([core, timer, timer_generation, scope](const boost::system::error_code& error) {
        if (!error) core->on_wake(timer_generation, scope);
      });
    });
  });
}

void BoundaryScheduler::invalidate() {
  std::lock_guard lock(core_->mutex);
  core_->replace_pending_locked(nullptr);
}

std::uint64_t BoundaryScheduler::generation() const noexcept {
  return core_->generation.load();
}

}  // namespace brisel::state
