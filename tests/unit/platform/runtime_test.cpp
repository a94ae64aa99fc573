// The runtime's blocking work by kind and its halt: hooks that cancel work in flight, and a
// bounded wait for work that ignores them.
#include "platform/runtime.hpp"

#include "support/async.hpp"
#include "support/polling.hpp"
#include "support/processes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace brisel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A gate that blocking jobs wait on until it opens.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST(Runtime, AFullGeneralPoolDelaysNoDBusCall) {
  Runtime runtime(RuntimeOptions{.task_threads = 1, .blocking_threads = 2, .dbus_threads = 1});
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 4; ++i) asio::post(runtime.blocking_pool(), [gate] { gate->wait(); });
  std::promise<void> answered;
  asio::post(*runtime.dbus_pool_ptr(), [&answered] { answered.set_value(); });
  EXPECT_EQ(answered.get_future().wait_for(2s), std::future_status::ready);
  gate->release();
}

TEST(Runtime, HaltRunsItsHooksNewestFirstBeforeTheJoins) {
  Runtime runtime(RuntimeOptions{.task_threads = 1, .blocking_threads = 1, .dbus_threads = 1});
  auto gate = std::make_shared<Gate>();
  asio::post(*runtime.dbus_pool_ptr(), [gate] { gate->wait(); });
  std::vector<std::string> order;
  runtime.on_halt([&order] { order.emplace_back("first"); });
  // The call in flight ends only because a hook cancels it.
  runtime.on_halt([&order, gate] {
    order.emplace_back("second");
    gate->release();
  });
  runtime.halt();
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
  EXPECT_FALSE(runtime.left_work_behind());
  runtime.on_halt([&order] { order.emplace_back("too late"); });
  runtime.halt();
  EXPECT_EQ(order.size(), 2u);
}

// A call that no hook can end (a D-Bus peer that never answers) does not hold the halt past
// its grace; it is left behind with what it reports to.
TEST(Runtime, AStuckBlockingCallIsLeftBehindAfterTheGrace) {
  auto gate = std::make_shared<Gate>();
  {
    Runtime runtime(RuntimeOptions{.task_threads = 1, .blocking_threads = 1, .dbus_threads = 1, .exit_grace = 200ms});
    std::promise<void> running;
    asio::post(*runtime.dbus_pool_ptr(), [gate, &running] {
      running.set_value();
      gate->wait();
    });
    running.get_future().wait();
    const auto started = Clock::now();
    runtime.halt();
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_TRUE(runtime.left_work_behind());
  }
  gate->release();
}

// Quitting while tasks wait on blocking work, on both pools: one call in flight (a hook ends
// it) and one queued behind it (dropped unrun). The stop frees the pools and then the tasks
// still waiting; nothing a wait used is touched after it was freed (the sanitised build sees
// it).
TEST(Runtime, StopWithBlockingWaitsPendingOnBothPools) {
  struct Seen {
    Gate gate;
    std::atomic<int> started{0};
    std::promise<void> both_started;
    std::atomic<int> ran{0};
    std::atomic<int> resumed{0};
  };
  auto seen = std::make_shared<Seen>();
  {
    Runtime runtime(RuntimeOptions{.task_threads = 1, .blocking_threads = 1, .dbus_threads = 1});
    // The hook lets the calls in flight end only once the queued ones can no longer start.
    runtime.on_halt([seen, blocking = &runtime.blocking_pool(), dbus = runtime.dbus_pool_ptr().get()] {
      blocking->stop();
      dbus->stop();
      seen->gate.release();
    });
    // The tasks do not share in the pools, so the stop frees the pools before the tasks.
    for (asio::thread_pool* pool : {&runtime.blocking_pool(), runtime.dbus_pool_ptr().get()}) {
      for (int i = 0; i < 2; ++i) {
        runtime.spawn([](asio::thread_pool* on, std::shared_ptr<Seen> s) -> asio::awaitable<void> {
          auto job = [s] {
            if (++s->started == 2) s->both_started.set_value();
            s->gate.wait();
            ++s->ran;
            return 1;
          };
          (void)co_await support::run_blocking(*on, std::move(job));
          ++s->resumed;
        }(pool, seen));
      }
    }
    ASSERT_EQ(seen->both_started.get_future().wait_for(5s), std::future_status::ready);
    runtime.stop();
    EXPECT_FALSE(runtime.left_work_behind());
  }
  // The calls in flight may resume their tasks before the task thread stops; the queued
  // ones never do.
  EXPECT_LE(seen->resumed, 2);
  EXPECT_EQ(seen->ran, 2);
}
// Named, so that what wakes an idle application can be told apart by thread.
TEST(Runtime, TaskThreadsCarryTheirName) {
  auto count = [] {
    const auto names = test::thread_names();
    return std::count(names.begin(), names.end(), "brisel-tasks");
  };
  const auto before = count();
  {
    Runtime runtime(RuntimeOptions{.task_threads = 2, .blocking_threads = 1, .dbus_threads = 1});
    EXPECT_TRUE(test::eventually([&] { return count() == before + 2; }));
  }
  EXPECT_EQ(count(), before);
}

}  // namespace
}  // namespace brisel::platform
