#include "support/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace brisel::support {
namespace {

using namespace std::chrono_literals;

TEST(AsyncMutex, HoldersNeverOverlapAndWaitersAreServedInOrder) {
  asio::io_context io;
  AsyncMutex mutex(io.get_executor());
  std::vector<int> order;
  int inside = 0;
  int max_inside = 0;
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          ++inside;
          max_inside = std::max(max_inside, inside);
          order.push_back(i);
          asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
          co_await timer.async_wait(asio::use_awaitable);
          --inside;
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndSucceedsAfterRelease) {
  asio::io_context io;
  AsyncMutex mutex(io.get_executor());
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());
  first->release();
  EXPECT_TRUE(mutex.try_lock());
}

// At quit a waiter's abandoned turn must not be handed the lock by a holder destroyed later.
TEST(AsyncMutex, AHolderDestroyedAtQuitAfterItsWaiterWasAbandoned) {
  std::atomic<int> started{0};
  {
    asio::io_context io;
    // The timers' service first, so the lock's channel is abandoned before the holder's wait.
    asio::steady_timer first(io);
    AsyncMutex mutex(io.get_executor());
    auto holder = [](AsyncMutex* m, std::atomic<int>* count) -> asio::awaitable<void> {
      auto guard = co_await m->lock();
      asio::steady_timer hold(co_await asio::this_coro::executor, 1h);
      ++*count;
      co_await hold.async_wait(asio::use_awaitable);
    };
    auto waiter = [](AsyncMutex* m, std::atomic<int>* count) -> asio::awaitable<void> {
      ++*count;
      auto guard = co_await m->lock();
    };
    asio::co_spawn(io, holder(&mutex, &started), asio::detached);
    asio::co_spawn(io, waiter(&mutex, &started), asio::detached);
    while (started < 2) io.run_one();
    io.poll();
  }
  EXPECT_EQ(started, 2);
}

// The count is what a test waits on to know a task is queued behind the holder.
TEST(AsyncMutex, WaitingCountsTheQueuedUntilGrantedOrCancelled) {
  asio::io_context io;
  AsyncMutex mutex(io.get_executor());
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(mutex.waiting(), 0U);

  bool granted = false;
  asio::co_spawn(
      io,
      [](AsyncMutex& m, bool& got) -> asio::awaitable<void> {
        auto guard = co_await m.lock();
        got = true;
      }(mutex, granted),
      asio::detached);
  asio::cancellation_signal cancel;
  bool cancelled = false;
  asio::co_spawn(
      io,
      [](AsyncMutex& m) -> asio::awaitable<void> { auto guard = co_await m.lock(); }(mutex),
      asio::bind_cancellation_slot(cancel.slot(), [&](const std::exception_ptr& e) { cancelled = e != nullptr; }));
  io.poll();
  EXPECT_EQ(mutex.waiting(), 2U);

  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(mutex.waiting(), 1U);

  held->release();
  io.poll();
  EXPECT_TRUE(granted);
  EXPECT_EQ(mutex.waiting(), 0U);
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCaller) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::thread::id pool_thread;
  std::thread::id resumed_on;
  int value = 0;
  bool threw = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        value = co_await run_blocking(pool, [&] {
          pool_thread = std::this_thread::get_id();
          return 42;
        });
        resumed_on = std::this_thread::get_id();
        try {
          co_await run_blocking(pool, []() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
          threw = true;
        }
      },
      asio::detached);
  io.run();
  pool.join();
  EXPECT_EQ(value, 42);
  EXPECT_NE(pool_thread, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_TRUE(threw);
}

// What one wait on a Handoff ended with: the value, or the error code it threw.
struct Received {
  std::optional<int> value;
  boost::system::error_code error;
};

asio::awaitable<Received> receive_from(Handoff<int>& handoff) {
  Received out;
  try {
    out.value = co_await handoff.receive();
  } catch (const boost::system::system_error& e) {
    out.error = e.code();
  }
  co_return out;
}

TEST(Handoff, HandsOneValueOverFromAnotherThread) {
  asio::io_context io;
  Received got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Handoff<int> handoff(co_await asio::this_coro::executor);
        auto send = handoff.sender();
        std::thread([send] {
          send(7);
          send(8);  // ignored
        }).detach();
        got = co_await receive_from(handoff);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got.value, 7);
}

TEST(Handoff, ADroppedSenderEndsTheWaitWithBrokenPipe) {
  asio::io_context io;
  Received got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Handoff<int> handoff(co_await asio::this_coro::executor);
        {
          auto send = handoff.sender();
          auto copy = send;
        }
        got = co_await receive_from(handoff);
      },
      asio::detached);
  io.run();
  EXPECT_FALSE(got.value);
  EXPECT_EQ(got.error, asio::error::broken_pipe);
}

TEST(Handoff, AWaitCutOffByATimerLeavesALateSenderHarmless) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  std::function<void(int)> late;
  bool timed_out = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Handoff<int> handoff(co_await asio::this_coro::executor);
        late = handoff.sender();
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        auto wait = handoff.receive();
        auto expire = timer.async_wait(asio::use_awaitable);
        auto first = std::move(wait) || std::move(expire);
        timed_out = (co_await std::move(first)).index() == 1;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(timed_out);
  late(1);         // the owner is gone: nothing to reach
  late = nullptr;  // nor when the last sender goes
}

// At quit the io_context abandons every pending wait. The owner's receive, raced with a
// timer, is abandoned by the channel's service first while its frame lives on in the timer's
// wait; the sender's task is destroyed later and its "broken pipe" must then reach nothing
// (it used to complete a receive that was no longer there and crash the quit).
TEST(Handoff, ASenderDestroyedAtQuitAfterTheRacedReceiveWasAbandoned) {
  using namespace asio::experimental::awaitable_operators;
  for (int order = 0; order < 2; ++order) {
    std::atomic<int> started{0};
    {
      asio::io_context io;
      auto owner = [&]() -> asio::awaitable<void> {
        Handoff<int> handoff(co_await asio::this_coro::executor);
        auto holder = [](std::function<void(int)> send, std::atomic<int>* count) -> asio::awaitable<void> {
          asio::steady_timer hold(co_await asio::this_coro::executor, 1h);
          ++*count;
          co_await hold.async_wait(asio::use_awaitable);
          send(1);
        };
        auto held = holder(handoff.sender(), &started);
        asio::co_spawn(co_await asio::this_coro::executor, std::move(held), asio::detached);
        asio::steady_timer limit(co_await asio::this_coro::executor, 1h);
        auto wait = handoff.receive();
        auto expire = limit.async_wait(asio::use_awaitable);
        auto first = std::move(wait) || std::move(expire);
        ++started;
        co_await std::move(first);
      };
      // Both spawn orders, so the teardown meets the two tasks in either order.
      if (order == 1) asio::post(io, [] {});
      asio::co_spawn(io, owner(), asio::detached);
      while (started < 2) io.run_one();
      io.poll();
    }
    EXPECT_EQ(started, 2);
  }
}

// The answer lands all around the moment the raced timer fires, from another thread: a
// value the race dropped (the timer won, or the cancelled receive left the channel refusing
// it) must still be there for the next receive, which then returns at once.
TEST(Handoff, AValueLandingAsItsRacedWaitIsCutOffStaysForTheNextReceive) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context owner_io;
  asio::io_context sender_io;
  auto keep = asio::make_work_guard(sender_io);
  std::thread sender_thread([&] { sender_io.run(); });
  static constexpr auto kLimit = 5ms;  // static: the coroutine lambda captures nothing
  const std::vector<std::chrono::microseconds> offsets = {-1000us, -300us, -100us, -30us, 0us,
                                                         30us,    100us,  300us,  1000us};
  constexpr int kTrials = 40;
  std::atomic<int> raced{0};
  std::atomic<int> later{0};
  std::atomic<int> lost{0};
  auto trial = [](std::chrono::microseconds offset, asio::io_context* senders, std::atomic<int>* in_race,
                  std::atomic<int>* after, std::atomic<int>* missing) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Handoff<int> handoff(executor);
    const auto start = std::chrono::steady_clock::now();
    auto answer = std::make_shared<asio::steady_timer>(*senders, start + kLimit + offset);
    answer->async_wait([answer, send = handoff.sender()](boost::system::error_code) { send(7); });
    asio::steady_timer limit(executor, start + kLimit);
    auto wait = handoff.receive();
    auto expire = limit.async_wait(asio::use_awaitable);
    auto first = std::move(wait) || std::move(expire);
    auto outcome = co_await std::move(first);
    if (outcome.index() == 0) {
      if (std::get<0>(outcome) == 7) ++*in_race;
      co_return;
    }
    // Bounded, so a value that was lost fails the test instead of hanging it.
    asio::steady_timer bound(executor, 2s);
    auto again = handoff.receive();
    auto give_up = bound.async_wait(asio::use_awaitable);
    auto second = std::move(again) || std::move(give_up);
    auto retried = co_await std::move(second);
    if (retried.index() == 0 && std::get<0>(retried) == 7) {
      ++*after;
    } else {
      ++*missing;
    }
  };
  for (int round = 0; round < kTrials; ++round)
    for (const auto offset : offsets) asio::co_spawn(owner_io, trial(offset, &sender_io, &raced, &later, &lost), asio::detached);
  owner_io.run();
  keep.reset();
  sender_thread.join();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(raced + later, kTrials * static_cast<int>(offsets.size()));
}

// Once a receive returned the value, nothing more can come: a later receive says so at once.
TEST(Handoff, AReceiveAfterTheValueWasTakenEndsWithBrokenPipe) {
  asio::io_context io;
  Received first;
  Received second;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Handoff<int> handoff(co_await asio::this_coro::executor);
        handoff.sender()(3);
        first = co_await receive_from(handoff);
        second = co_await receive_from(handoff);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(first.value, 3);
  EXPECT_FALSE(second.value);
  EXPECT_EQ(second.error, asio::error::broken_pipe);
}

TEST(RunBlockingAbandonable, TheWaitEndsAtTheLimitWhileTheJobRunsOn) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  asio::thread_pool pool(1);
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  bool timed_out = false;
  int value = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        value = co_await run_blocking_abandonable(pool, [] { return 5; });
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto job = run_blocking_abandonable(pool, [&] {
          while (!release) std::this_thread::sleep_for(1ms);
          finished = true;
          return 1;
        });
        auto expire = timer.async_wait(asio::use_awaitable);
        auto first = std::move(job) || std::move(expire);
        timed_out = (co_await std::move(first)).index() == 1;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(value, 5);
  EXPECT_TRUE(timed_out);
  EXPECT_FALSE(finished);
  release = true;
  pool.join();
  EXPECT_TRUE(finished);
}

// A waiter cancelled while its work runs, or before the work has even started (the pool
// busy), stops waiting at once; the work still runs to its end and nothing else breaks.
TEST(RunBlocking, ACancelledWaiterStopsWaitingAndTheWorkRunsToItsEnd) {
  for (const bool pool_busy : {false, true}) {
    asio::io_context io;
    asio::thread_pool pool(1);
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    if (pool_busy)
      asio::post(pool, [&] {
        while (!release) std::this_thread::sleep_for(1ms);
      });
    asio::cancellation_signal signal;
    std::exception_ptr error;
    bool resumed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          (void)co_await run_blocking(pool, [&] {
            while (!release) std::this_thread::sleep_for(1ms);
            finished = true;
            return 7;
          });
        },
        asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
          error = e;
          resumed = true;
        }));
    io.run_for(20ms);
    EXPECT_FALSE(resumed);
    signal.emit(asio::cancellation_type::terminal);
    io.run_for(20ms);
    EXPECT_TRUE(resumed) << pool_busy;
    EXPECT_TRUE(error) << pool_busy;
    EXPECT_FALSE(finished);
    release = true;
    pool.join();
    EXPECT_TRUE(finished);
  }
}

// Quitting with waits pending: the pool and the io_context of the waiter go in either order,
// with the work still queued (dropped unrun) or still running (it finishes after the waiter's
// io_context is gone or stopped). Nothing is resumed after the quit and nothing the wait used
// is touched after it was freed (which the sanitised build sees).
TEST(RunBlocking, WaitsPendingAtQuitInEitherTeardownOrder) {
  for (const bool pool_first : {true, false}) {
    for (const bool work_queued : {true, false}) {
      SCOPED_TRACE(testing::Message() << "pool first " << pool_first << ", work queued " << work_queued);
      auto io = std::make_unique<asio::io_context>();
      auto pool = std::make_unique<asio::thread_pool>(1);
      std::mutex mutex;
      std::condition_variable changed;
      bool release = false;
      bool started = false;
      auto wait_for_release = [&] {
        std::unique_lock lock(mutex);
        started = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
      };
      // A job ahead of ours keeps the pool's one thread busy, so ours stays queued.
      if (work_queued) asio::post(*pool, wait_for_release);
      std::atomic<bool> ran{false};
      bool resumed = false;
      for (int i = 0; i < 2; ++i) {
        asio::co_spawn(
            *io,
            [&]() -> asio::awaitable<void> {
              (void)co_await run_blocking(*pool, [&] {
                if (!work_queued) wait_for_release();
                ran = true;
                return 1;
              });
              resumed = true;
            },
            asio::detached);
      }
      io->poll();  // both waits are posted and suspended
      {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return started; }));
      }
      auto let_go = [&] {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
      };
      if (pool_first) {
        pool->stop();
        let_go();
        pool->join();
        pool.reset();
        io.reset();
      } else {
        io.reset();
        let_go();
        pool->join();
        pool.reset();
      }
      EXPECT_FALSE(resumed);
      EXPECT_EQ(ran, !(pool_first && work_queued));  // a pool left running still runs it
    }
  }
}

}  // namespace
}  // namespace brisel::support
