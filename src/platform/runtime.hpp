// The async runtime: one io_context run by a small pool of threads for tasks, and a
// separate pool for blocking work (HTTP, keyring, files, blocking D-Bus calls).
#pragma once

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

class Runtime {
 public:
  // Called on a runtime thread with the task's name and the text of an exception that
  // escaped it.
  using FailureSink = std::function<void(std::string_view task, std::string_view what)>;

  Runtime(std::size_t task_threads, std::size_t blocking_threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  [[nodiscard]] asio::any_io_executor executor() const;
  [[nodiscard]] asio::thread_pool& blocking_pool() noexcept { return *blocking_; }
  [[nodiscard]] std::shared_ptr<asio::thread_pool> blocking_pool_ptr() const noexcept { return blocking_; }

  void set_failure_sink(FailureSink sink);

  // Detached: nothing waits for the task. An escaping exception goes to the failure sink;
  // it never ends the process. Does nothing once the runtime is stopped.
  void spawn(asio::awaitable<void> task, std::string name = "task");

  // Stops both pools and joins their threads; tasks stay suspended and the io_context
  // stays alive, so objects bound to it can still be destroyed safely. Idempotent.
  void halt();

  // halt(), then destroys every task that has not finished (releasing what they hold) and
  // the io_context. Idempotent; the destructor calls it.
  void stop();

  [[nodiscard]] bool stopped() const;

 private:
  void report_failure(std::string_view task, std::exception_ptr error) const;

  mutable std::mutex mutex_;
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<asio::thread_pool> blocking_;
  FailureSink failure_sink_;
  bool stopped_ = false;
  bool destroyed_ = false;
};

}  // namespace brisel::platform
