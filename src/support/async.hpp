// Small pieces for coroutine code on Boost.Asio: a one-permit async mutex that may be held
// across co_await, and a hop to the blocking pool and back.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brisel::support {

namespace asio = boost::asio;

// A lock that may be held across co_await. Waiters are served in the order they asked;
// a waiter whose coroutine is cancelled leaves the queue without taking the lock.
class AsyncMutex {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  // Releases the lock when destroyed (or on release()), from any thread.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    Guard(Guard&& other) noexcept : channel_(std::exchange(other.channel_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        channel_ = std::exchange(other.channel_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    void release() noexcept {
      if (auto channel = std::exchange(channel_, nullptr)) channel->try_receive([](boost::system::error_code) {});
    }
    [[nodiscard]] bool owns_lock() const noexcept { return channel_ != nullptr; }

   private:
    std::shared_ptr<Channel> channel_;
  };

  explicit AsyncMutex(const asio::any_io_executor& executor) : channel_(std::make_shared<Channel>(executor, 1)) {}

  [[nodiscard]] asio::awaitable<Guard> lock() {
    auto channel = channel_;
    co_await channel->async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Guard(std::move(channel));
  }

  [[nodiscard]] std::optional<Guard> try_lock() {
    if (!channel_->try_send(boost::system::error_code{})) return std::nullopt;
    return Guard(channel_);
  }

 private:
  std::shared_ptr<Channel> channel_;
};

// Runs fn on the blocking pool and resumes the caller on its own executor with the result
// (or the exception fn threw).
template <class F>
[[nodiscard]] asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  // Named, not a temporary inside the co_await expression: g++ 12 destroys such a temporary
  // twice, which frees whatever fn captured (strings, shared_ptrs) a second time.
  auto task = [f = std::move(fn)]() mutable -> asio::awaitable<R> { co_return f(); };
  co_return co_await asio::co_spawn(pool.get_executor(), std::move(task), asio::use_awaitable);
}

}  // namespace brisel::support
