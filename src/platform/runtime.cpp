#include "platform/runtime.hpp"

#include <pthread.h>

#include <cstdio>
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace brisel::platform {

namespace {

std::size_t at_least_one(std::size_t n) {
  return n == 0 ? 1 : n;
}

// Joins a stopped pool on a helper thread; false when it did not finish by the deadline
// (the helper is then left to finish on its own).
bool join_by(const std::shared_ptr<asio::thread_pool>& pool, std::chrono::steady_clock::time_point deadline) {
  auto joined = std::make_shared<std::promise<void>>();
  auto done = joined->get_future();
  std::thread joiner([pool, joined] {
    pool->join();
    joined->set_value();
  });
  if (done.wait_until(deadline) == std::future_status::ready) {
    joiner.join();
    return true;
  }
  joiner.detach();
  return false;
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : options_(options),
      io_(std::make_unique<asio::io_context>(static_cast<int>(at_least_one(options.task_threads)))),
      work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_->get_executor())),
      blocking_(std::make_shared<asio::thread_pool>(at_least_one(options.blocking_threads))),
      dbus_(std::make_shared<asio::thread_pool>(at_least_one(options.dbus_threads))) {
  const std::size_t count = at_least_one(options.task_threads);
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([io = io_.get()] {
      pthread_setname_np(pthread_self(), "brisel-tasks");
      // A throwing completion handler must not take the whole runtime down with it.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "[brisel-runtime] handler failed: %s\n", e.what());
        } catch (...) {
          std::fputs("[brisel-runtime] handler failed\n", stderr);
        }
      }
    });
  }
}

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads)
    : Runtime(RuntimeOptions{.task_threads = task_threads, .blocking_threads = blocking_threads}) {}

Runtime::~Runtime() { stop(); }

asio::any_io_executor Runtime::executor() const {
  std::lock_guard lock(mutex_);
  return io_ ? asio::any_io_executor(io_->get_executor()) : asio::any_io_executor();
}

void Runtime::set_failure_sink(FailureSink sink) {
  std::lock_guard lock(mutex_);
  failure_sink_ = std::move(sink);
}

void Runtime::on_halt(std::function<void()> hook) {
  if (!hook) return;
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  halt_hooks_.push_back(std::move(hook));
}

void Runtime::report_failure(std::string_view task, std::exception_ptr error) const {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  FailureSink sink;
  {
    std::lock_guard lock(mutex_);
    sink = failure_sink_;
  }
  std::fprintf(stderr, "[brisel-runtime] task \"%.*s\" failed: %s\n", static_cast<int>(task.size()), task.data(),
               what.c_str());
  if (!sink) return;
  try {
    sink(task, what);
  } catch (...) {
  }
}

void Runtime::spawn(asio::awaitable<void> task, std::string name) {
  std::lock_guard lock(mutex_);
  if (stopped_ || !io_) return;
  asio::co_spawn(io_->get_executor(), std::move(task), [this, name = std::move(name)](std::exception_ptr error) {
    if (error) report_failure(name, error);
  });
}

bool Runtime::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool Runtime::left_work_behind() const {
  std::lock_guard lock(mutex_);
  return left_behind_;
}

void Runtime::halt() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    hooks = std::move(halt_hooks_);
  }
  const auto deadline = std::chrono::steady_clock::now() + options_.exit_grace;
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
    }
  }

  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    work_.reset();
    io_->stop();
    threads = std::move(threads_);
  }
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  blocking_->stop();
  dbus_->stop();
  const bool blocking_done = join_by(blocking_, deadline);
  const bool dbus_done = join_by(dbus_, deadline);
  if (!blocking_done || !dbus_done) {
    std::fputs("[brisel-runtime] blocking work still running at exit was left behind\n", stderr);
    std::lock_guard lock(mutex_);
    left_behind_ = true;
  }
}

void Runtime::stop() {
  halt();
  std::unique_ptr<asio::io_context> io;
  std::shared_ptr<asio::thread_pool> old_blocking;
  std::shared_ptr<asio::thread_pool> old_dbus;
  {
    std::lock_guard lock(mutex_);
    if (destroyed_) return;
    destroyed_ = true;
    if (left_behind_) {
      // A call still running on a pool reports to the io_context when it returns: both stay
      // for the rest of the process rather than be freed under it.
      static_cast<void>(io_.release());
      static_cast<void>(new std::shared_ptr<asio::thread_pool>(blocking_));
      static_cast<void>(new std::shared_ptr<asio::thread_pool>(dbus_));
      return;
    }
    // Work still queued on a pool may refer to the io_context: destroy each pool first when
    // nobody else holds it, leaving a stopped one for late callers.
    if (blocking_.use_count() == 1) {
      old_blocking = std::exchange(blocking_, std::make_shared<asio::thread_pool>(1));
      blocking_->stop();
    }
    if (dbus_.use_count() == 1) {
      old_dbus = std::exchange(dbus_, std::make_shared<asio::thread_pool>(1));
      dbus_->stop();
    }
    io = std::move(io_);
  }
  old_blocking.reset();
  old_dbus.reset();
  // Destroys unfinished tasks; their destructors may call back into this runtime.
  io.reset();
}

}  // namespace brisel::platform
