// Small pieces for coroutine code on Boost.Asio: a one-permit async mutex that may be held
// across co_await, a one-shot hand-over of a value from a callback on any thread to one
// awaiting coroutine, and a hop to the blocking pool and back built on it.
//
// The coroutine rule of this code base (g++ 12 miscompiles what it forbids; the crash shows
// only at run time, often only on the product's path):
//   - The operand of co_await is a named value or a plain call whose arguments are named
//     values. Never inside it: a conditional operator (g++ evaluates both arms: an install
//     crashed reading the arm of empty managed state), a temporary with a destructor (a
//     braced record, a string made on the spot, an awaitable combined with || or handed to
//     co_spawn: destroyed twice), a lambda with captures (its captures destroyed twice).
//     Name the value on the line before, then `co_await std::move(value)`.
//   - A task that is spawned holds what it uses by value (shared_ptr, AppHandle, strings),
//     never a reference to a caller's local: the caller is gone at the first suspension. A
//     coroutine may take a reference only when every caller awaits it at once and owns the
//     referent for longer (the WebSocket handshake, run_blocking's pool).
//   - A lambda that is itself a coroutine captures nothing; it takes its state as
//     parameters (the capture lives in the lambda object, gone before the coroutine ends).
// Where the code meets it: AuthManager's keychain calls (auth/manager.cpp), the request
// records' constructors (api/dto.hpp), the pump's events (realtime/link/pump.cpp), the
// ring tasks (notifications/ring_tasks.hpp) and the restart delay (tray/updates.cpp).
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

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
    // The count is shared with the frame, which may outlive the mutex while it waits.
    const Waiting waiting(waiting_);
    co_await channel->async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Guard(std::move(channel));
  }

  [[nodiscard]] std::optional<Guard> try_lock() {
    if (!channel_->try_send(boost::system::error_code{})) return std::nullopt;
    return Guard(channel_);
  }

  // How many lock() calls have asked and not got the lock yet (an uncontended one, too, for
  // the moment its grant takes to be run). Tells an observer that a task is queued behind
  // the holder, which nothing else shows.
  [[nodiscard]] std::size_t waiting() const noexcept { return waiting_->load(); }

 private:
  class Waiting {
   public:
    explicit Waiting(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) { ++*count_; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting() { --*count_; }

   private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
  };

  std::shared_ptr<Channel> channel_;
  std::shared_ptr<std::atomic<std::size_t>> waiting_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// One value handed from a callback, on any thread, to the coroutine that owns the Handoff.
// The coroutine's wait can be cancelled like any asynchronous operation. When every copy of
// the sender is destroyed without a value (the callback was dropped), the wait ends with
// asio::error::broken_pipe, so an answer that can no longer come is never waited for.
//
// A value that came is kept until a receive returns it: a receive cancelled at the moment
// the value lands (raced with a timer through ||, which drops the branch that lost) leaves it
// for the next receive, which returns at once. Once a receive returned the value, a later one
// ends with broken_pipe: nothing more can come. (The value is not kept in a buffered
// channel: a receive cancelled on Boost 1.81's channel leaves it refusing the next try_send,
// and the value was lost with the refusal.) This holds on an executor that runs one handler
// at a time, as the task thread's io_context does.
//
// The owner's wake-up belongs to the owner alone: a sender reaches it only while the owner
// lives and under the hand-over lock, so a callback that fires after the owner (or its
// io_context) is gone touches nothing of it.
template <class T>
class Handoff {
  static_assert(std::is_default_constructible_v<T>, "the failure completion carries a default value");
  // Rung once the value is in; a fresh one for each receive that waits, so a receive
  // cancelled before it leaves nothing behind for the next one.
  using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  struct Shared {
    std::mutex mutex;
    std::optional<asio::any_io_executor> executor;  // reset when the owner goes
    bool completed = false;                         // a value (or the drop) came
    std::optional<std::pair<boost::system::error_code, T>> value;
    std::shared_ptr<Doorbell> doorbell;  // of the receive waiting now

    // The wake-up is rung from the owner's executor, never from the caller's stack. At quit
    // the channel's service abandons the owner's pending receive while the owner's frame may
    // live on (its receive raced with a timer); a task holding a sender is destroyed after
    // that, and a ring of a channel whose receive was abandoned completes a receive that is
    // no longer there. A ring posted then is dropped unrun.
    static void complete(const std::shared_ptr<Shared>& shared, boost::system::error_code error, T value) {
      std::lock_guard lock(shared->mutex);
      if (!shared->executor || shared->completed) return;
      shared->completed = true;
      shared->value.emplace(error, std::move(value));
      if (!shared->doorbell) return;
      asio::post(*shared->executor, [shared, bell = shared->doorbell] {
        std::lock_guard again(shared->mutex);
        if (shared->executor) (void)bell->try_send(boost::system::error_code{});
      });
    }
  };

  // The one delivery; its destructor reports a dropped callback.
  struct Slot {
    explicit Slot(std::shared_ptr<Shared> to) : shared(std::move(to)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (!sent.exchange(true)) Shared::complete(shared, asio::error::broken_pipe, T{});
    }
    void send(T value) {
      if (!sent.exchange(true)) Shared::complete(shared, boost::system::error_code{}, std::move(value));
    }
    std::shared_ptr<Shared> shared;
    std::atomic<bool> sent{false};
  };

 public:
  explicit Handoff(const asio::any_io_executor& executor) : shared_(std::make_shared<Shared>()) {
    shared_->executor = executor;
  }
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;
  ~Handoff() {
    std::shared_ptr<Doorbell> last;
    std::optional<std::pair<boost::system::error_code, T>> unread;
    std::lock_guard lock(shared_->mutex);
    shared_->executor.reset();
    last = std::exchange(shared_->doorbell, nullptr);
    unread = std::exchange(shared_->value, std::nullopt);
  }

  // A copyable callable for the callback side: the first call of any sender hands its value
  // over, later calls are ignored.
  [[nodiscard]] std::function<void(T)> sender() const {
    auto slot = std::make_shared<Slot>(shared_);
    return [slot](T value) { slot->send(std::move(value)); };
  }

  // True when the value (or the sender's drop) came and no receive returned it yet: a
  // receive now returns at once.
  [[nodiscard]] bool ready() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value.has_value();
  }

  // The value. Throws boost::system::system_error: asio::error::broken_pipe when the sender
  // was dropped (or the value was returned already), a cancellation code when the wait was
  // cancelled (the value, if it came meanwhile, stays for the next receive).
  [[nodiscard]] asio::awaitable<T> receive() {
    auto shared = shared_;
    std::shared_ptr<Doorbell> bell;
    {
      std::lock_guard lock(shared->mutex);
      if (!shared->completed) {
        bell = std::make_shared<Doorbell>(*shared->executor, 1);
        shared->doorbell = bell;
      }
    }
    if (bell) co_await bell->async_receive(asio::use_awaitable);
    // The ring may have come in the same turn as the cancellation of this wait: the value
    // then stays for the caller's next receive rather than go with a branch that lost.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    std::optional<std::pair<boost::system::error_code, T>> out;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->doorbell == bell) shared->doorbell.reset();
      out = std::exchange(shared->value, std::nullopt);
    }
    if (!out) throw boost::system::system_error(asio::error::broken_pipe);
    if (out->first) throw boost::system::system_error(out->first);
    co_return std::move(out->second);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// Runs fn on the blocking pool and resumes the caller on its own executor with the result
// (or the exception fn threw). A caller cancelled while fn runs stops waiting at once; fn
// runs to its end on the pool and its result is dropped. (fn is posted as a plain function:
// a coroutine spawned on the pool for a waiter that is already cancelled throws out of its
// first step, on the pool's thread, which ends the process.)
//
// The wait goes through a Handoff, so its channel belongs to the caller's executor and only
// the waiting frame owns it: the pool and the caller's io_context may then be torn down in
// either order with the wait still pending. (A channel on the pool's executor is freed with
// the pool's services and then touched by the frame that still owns it.) Work the pool drops
// unrun ends the wait with asio::error::broken_pipe.
template <class F>
[[nodiscard]] asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  struct Outcome {
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
  };
  Handoff<Outcome> handoff(co_await asio::this_coro::executor);
  asio::post(pool, [f = std::move(fn), send = handoff.sender()]() mutable {
    Outcome outcome;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        outcome.value = true;
      } else {
        outcome.value.emplace(f());
      }
    } catch (...) {
      outcome.error = std::current_exception();
    }
    send(std::move(outcome));
  });
  Outcome outcome = co_await handoff.receive();
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (std::is_void_v<R>) {
    co_return;
  } else {
    co_return std::move(*outcome.value);
  }
}

// As run_blocking, but the caller's wait can be cancelled (a time limit, an abandoned task):
// it then ends at once with a cancellation error while fn runs on to its end and its result
// is dropped. An exception of fn ends the wait with asio::error::broken_pipe.
template <class F>
[[nodiscard]] asio::awaitable<std::invoke_result_t<F>> run_blocking_abandonable(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  Handoff<R> handoff(co_await asio::this_coro::executor);
  asio::post(pool, [f = std::move(fn), send = handoff.sender()]() mutable {
    try {
      send(f());
    } catch (...) {  // the dropped sender reports it
    }
  });
  co_return co_await handoff.receive();
}

}  // namespace brisel::support
