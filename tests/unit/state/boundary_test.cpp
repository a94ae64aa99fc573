/*
 * Runs BoundaryScheduler on a real io_context and steady clock against a fake session, and checks
 * when its timer calls back and when it stays silent. A test schedules with a session scope, runs
 * the context, then reads the triggers and elapsed times that the callback stored under the
 * fixture mutex. The scheduler's own generation counter shows which calls took effect. The last
 * two tests need no timer: they check the deadline arithmetic and the conversion of unsigned
 * milliseconds at their limits.
 */
#include "state/boundary.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace brisel::state {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Bounds a run that is expected to end on its own much sooner.
constexpr auto kNeverReached = 10s;

// The session owner as the scheduler sees it: a generation that sign-ins bump, and the
// session lock that if_scope_current holds around its action.
class FakeSession : public ScopeSource {
 public:
  // Returns a copy taken under the lock, so a scope held by a test goes stale once bump() runs.
  [[nodiscard]] auth::AuthScope scope() const override {
    std::lock_guard lock(mutex_);
    return current_;
  }

  // Compares the generation alone. The action runs with the non-recursive mutex held, so it must
  // not call back into scope() or bump().
  bool if_scope_current(const auth::AuthScope& scope, const std::function<void()>& action) override {
    std::lock_guard lock(mutex_);
    if (scope.generation != current_.generation) return false;
    action();
    return true;
  }

  auth::AuthScope bump() {
    std::lock_guard lock(mutex_);
    ++current_.generation;
    return current_;
  }

 private:
  mutable std::mutex mutex_;
  auth::AuthScope current_{"org-1", 7};
};

class BoundaryTest : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::mutex mutex;
  std::vector<ReconcileTrigger> fired;
  std::vector<steady_clock::duration> fired_after;
  // Taken before a test schedules anything, so the measured times can only be longer than delay
  // plus margin. That is why the tests assert lower bounds.
  steady_clock::time_point started = steady_clock::now();

  std::unique_ptr<BoundaryScheduler> make(milliseconds margin = 5ms) {
    return std::make_unique<BoundaryScheduler>(
        io.get_executor(), session,
        [this](ReconcileTrigger trigger) {
          // Needed because one test runs the context on three threads, where callbacks can
          // overlap.
          std::lock_guard lock(mutex);
          fired.push_back(trigger);
          fired_after.push_back(steady_clock::now() - started);
        },
        BoundaryOptions{margin});
  }

  std::size_t fire_count() {
    std::lock_guard lock(mutex);
    return fired.size();
  }
};

TEST_F(BoundaryTest, FiresOnceWithTheBoundaryTriggerAfterTheMargin) {
  auto scheduler = make(50ms);
  scheduler->schedule(session->scope(), 0ms);
  io.run();
  // Read without the lock, which is fine here: run() has returned and no other thread runs the
  // context.
  ASSERT_EQ(fired, std::vector{ReconcileTrigger::Boundary});
  EXPECT_GE(fired_after[0], 50ms);
}

TEST_F(BoundaryTest, ASecondScheduleReplacesTheFirst) {
  auto scheduler = make();
  scheduler->schedule(session->scope(), 0ms);
  scheduler->schedule(session->scope(), 30ms);
  io.run();
  ASSERT_EQ(fire_count(), 1u);
  // 30 ms delay plus the default 5 ms margin; the replaced timer would have fired after about 5
  // ms.
  EXPECT_GE(fired_after[0], 35ms);
  EXPECT_EQ(scheduler->generation(), 2u);
}

TEST_F(BoundaryTest, NoNextTransitionRemovesTheTimer) {
  auto scheduler = make();
  scheduler->schedule(session->scope(), 10min);
  scheduler->schedule(session->scope(), std::nullopt);
  // The context runs out of work only once the replaced wait has been cancelled; the bound
  // is there for a failure, not for the expected path.
  io.run_for(kNeverReached);
  // run_for leaves the context unstopped when it merely times out, so this tells a cancelled 10
  // min wait from one still pending.
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(fire_count(), 0u);
  // Scheduling without a transition moves the generation on as well.
  EXPECT_EQ(scheduler->generation(), 2u);
}

TEST_F(BoundaryTest, AStaleScopeChangesNothing) {
  // This copy keeps generation 7 while the session moves to 8.
  const auto stale = session->scope();
  const auto current = session->bump();
  auto scheduler = make();
  scheduler->schedule(current, 10ms);
  // With the old scope, neither a removal nor an earlier deadline may touch the pending timer.
  scheduler->schedule(stale, std::nullopt);
  scheduler->schedule(stale, 0ms);
  EXPECT_EQ(scheduler->generation(), 1u);
  io.run();
  ASSERT_EQ(fire_count(), 1u);
  // 10 ms plus the 5 ms margin. Had the stale 0 ms call been accepted, the timer could have fired
  // after 5 ms.
  EXPECT_GE(fired_after[0], 15ms);
}

TEST_F(BoundaryTest, InvalidateWhilePendingCancels) {
  auto scheduler = make();
  scheduler->schedule(session->scope(), 10min);
  scheduler->invalidate();
  io.run_for(kNeverReached);
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(fire_count(), 0u);
  // One step for schedule and one for invalidate.
  EXPECT_EQ(scheduler->generation(), 2u);
}

TEST_F(BoundaryTest, ATimerThatWakesAfterItsGenerationMovedOnDoesNothing) {
  auto scheduler = make();
  scheduler->schedule(session->scope(), 10ms);
  // Dropping the scheduler only moves the generation on and leaves the timer running, so
  // the wake-up below really happens and meets the outdated generation.
  scheduler.reset();
  io.run();
  EXPECT_EQ(fire_count(), 0u);
  // Shows that run() waited for the wake-up at 10 ms plus 5 ms and did not return early on a
  // cancelled wait.
  EXPECT_GE(steady_clock::now() - started, 15ms);
}

TEST_F(BoundaryTest, ASessionChangeAfterSchedulingSilencesTheTimer) {
  auto scheduler = make();
  // The session change below leaves the scheduler's own generation alone, so it is the scope check
  // on waking that must stop the callback.
  scheduler->schedule(session->scope(), 10ms);
  (void)session->bump();
  io.run();
  EXPECT_EQ(fire_count(), 0u);
  EXPECT_GE(steady_clock::now() - started, 15ms);
}

TEST_F(BoundaryTest, TheLargestTransitionMeansPracticallyNever) {
  auto scheduler = make();
  scheduler->schedule(session->scope(), boundary::saturating_milliseconds(std::numeric_limits<std::uint64_t>::max()));
  // Returns by timeout with the wait still pending.
  io.run_for(30ms);
  EXPECT_EQ(fire_count(), 0u);
  scheduler->invalidate();
  // A stopped context returns from run_for at once, so that state is cleared before the
  // cancellation is processed.
  io.restart();
  io.run_for(kNeverReached);
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(fire_count(), 0u);
}

TEST_F(BoundaryTest, AFailingReconcileStaysInsideTheTimer) {
  auto scheduler = std::make_unique<BoundaryScheduler>(
      io.get_executor(), session, [](ReconcileTrigger) { throw std::runtime_error("bug"); }, BoundaryOptions{0ms});
  scheduler->schedule(session->scope(), 0ms);
  // Asio lets an exception from a handler escape through run(), so the scheduler has to catch it
  // first.
  EXPECT_NO_THROW(io.run());
}

TEST_F(BoundaryTest, ReplacingFromManyThreadsLeavesNothingBehind) {
  auto scheduler = make(0ms);
  // Keeps the three threads in run_for while no timer is pending between two schedule calls.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run_for(kNeverReached); });

  const auto scope = session->scope();
  // How many of the 0 ms timers fire depends on the race with their replacement, so no count is
  // asserted.
  for (int i = 0; i < 300; ++i) {
    switch (i % 3) {
      case 0:
        scheduler->schedule(scope, 0ms);
        break;
      case 1:
        scheduler->schedule(scope, milliseconds::max());
        break;
      default:
        scheduler->invalidate();
        break;
    }
  }
  // Leaves a wait that would not expire by itself, so the threads can finish early only if the
  // invalidate after it cancels.
  scheduler->schedule(scope, milliseconds::max());
  scheduler->invalidate();
  work.reset();
  // The threads leave early only when every timer has fired or been cancelled.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(io.stopped());
  // 300 calls in the loop plus the two after it, each moving the generation by one.
  EXPECT_EQ(scheduler->generation(), 302u);
}

TEST(BoundaryDeadline, SaturatesInsteadOfWrapping) {
  const auto now = steady_clock::now();
  const auto latest = steady_clock::time_point::max();
  const auto margin = 50ms;
  EXPECT_EQ(boundary::deadline_after(now, 0ms, margin), now + 50ms);
  EXPECT_EQ(boundary::deadline_after(now, 1500ms, margin), now + 1550ms);
  // A negative delay counts as zero, which leaves the margin.
  EXPECT_EQ(boundary::deadline_after(now, -5ms, margin), now + 50ms);
  EXPECT_EQ(boundary::deadline_after(now, milliseconds::max(), margin), latest);
  EXPECT_EQ(boundary::deadline_after(now, milliseconds::max() - 50ms, margin), latest);
  // Fits in milliseconds but not in the clock's nanoseconds.
  EXPECT_EQ(boundary::deadline_after(now, milliseconds(std::numeric_limits<std::int64_t>::max() / 1000), margin),
            latest);
  // The largest whole-millisecond delay that still fits with the margin added; one millisecond
  // more has to saturate.
  const auto room = std::chrono::floor<milliseconds>(latest - now) - margin;
  EXPECT_EQ(boundary::deadline_after(now, room, margin), now + room + margin);
  EXPECT_EQ(boundary::deadline_after(now, room + 1ms, margin), latest);
}

TEST(BoundaryDeadline, WireMillisecondsSaturate) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(boundary::saturating_milliseconds(0), 0ms);
  EXPECT_EQ(boundary::saturating_milliseconds(1500), 1500ms);
  EXPECT_EQ(boundary::saturating_milliseconds(kMax), milliseconds::max());
  // kMax / 2 + 1 is 2^63, the first value past the signed 64-bit range; kMax / 2 is exactly its
  // maximum.
  EXPECT_EQ(boundary::saturating_milliseconds(kMax / 2 + 1), milliseconds::max());
  EXPECT_EQ(boundary::saturating_milliseconds(kMax / 2), milliseconds::max());
}

}  // namespace
}  // namespace brisel::state
