// The async runtime: one io_context run by a small pool of threads for tasks, and blocking
// work kept apart by kind so that one kind cannot starve another: a general pool (files and
// other short calls) and a small pool of its own for the keyring and other D-Bus calls,
// which may wait on a peer for many seconds. HTTP never blocks a pool thread: it runs on
// libcurl's multi interface in the API client.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace brisel::platform {

namespace asio = boost::asio;

struct RuntimeOptions {
  // One thread runs every task: their work is short hops between awaits (the network, the
  // keyring and blocking calls have threads of their own), and the branches of a task's
  // `||` and `&&` share cancellation state that is not safe across threads; on two
  // threads it was corrupted under load.
  std::size_t task_threads = 1;
  std::size_t blocking_threads = 2;
  std::size_t dbus_threads = 2;
  // How long halt() waits for blocking work that its halt hooks did not end. Work still
  // running then is left behind (with the io_context it would report to), so that quitting
  // never hangs on a peer that does not answer.
  std::chrono::milliseconds exit_grace{std::chrono::milliseconds(600)};
};

class Runtime {
 public:
  // Called on a runtime thread with the task's name and the text of an exception that
  // escaped it.
  using FailureSink = std::function<void(std::string_view task, std::string_view what)>;

  explicit Runtime(RuntimeOptions options);
  Runtime(std::size_t task_threads, std::size_t blocking_threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  [[nodiscard]] asio::any_io_executor executor() const;
  [[nodiscard]] asio::thread_pool& blocking_pool() noexcept { return *blocking_; }
  [[nodiscard]] std::shared_ptr<asio::thread_pool> blocking_pool_ptr() const noexcept { return blocking_; }
  [[nodiscard]] std::shared_ptr<asio::thread_pool> dbus_pool_ptr() const noexcept { return dbus_; }

  void set_failure_sink(FailureSink sink);

  // Run first thing in halt(), newest first, on the halting thread: each cancels the work
  // in flight of one service (HTTP transfers, keyring calls) so that the joins that follow
  // are quick. A hook must not wait on the runtime. Ignored once halted.
  void on_halt(std::function<void()> hook);

  // Detached: nothing waits for the task. An escaping exception goes to the failure sink;
  // it never ends the process. Does nothing once the runtime is stopped.
  void spawn(asio::awaitable<void> task, std::string name = "task");

  // Runs the halt hooks, stops the task threads and both pools and joins them, waiting at
  // most `exit_grace` for blocking work; tasks stay suspended and the io_context stays
  // alive, so objects bound to it can still be destroyed safely. Idempotent.
  void halt();

  // halt(), then destroys every task that has not finished (releasing what they hold) and
  // the io_context, unless blocking work was left behind. Idempotent; the destructor calls it.
  void stop();

  [[nodiscard]] bool stopped() const;
  // True when halt() gave up waiting for a blocking call.
  [[nodiscard]] bool left_work_behind() const;

 private:
  void report_failure(std::string_view task, std::exception_ptr error) const;

  RuntimeOptions options_;
  mutable std::mutex mutex_;
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<asio::thread_pool> blocking_;
  std::shared_ptr<asio::thread_pool> dbus_;
  std::vector<std::function<void()>> halt_hooks_;
  FailureSink failure_sink_;
  bool stopped_ = false;
  bool destroyed_ = false;
  bool left_behind_ = false;
};

}  // namespace brisel::platform
