#include "support/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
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

}  // namespace
}  // namespace brisel::support
