#include "platform/runtime.hpp"

#include <cstdio>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace brisel::platform {

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads)
    : io_(std::make_unique<asio::io_context>(static_cast<int>(task_threads == 0 ? 1 : task_threads))),
      work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_->get_executor())),
      blocking_(std::make_shared<asio::thread_pool>(blocking_threads == 0 ? 1 : blocking_threads)) {
  const std::size_t count = task_threads == 0 ? 1 : task_threads;
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([io = io_.get()] {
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

Runtime::~Runtime() { stop(); }

asio::any_io_executor Runtime::executor() const {
  std::lock_guard lock(mutex_);
  return io_ ? asio::any_io_executor(io_->get_executor()) : asio::any_io_executor();
}

void Runtime::set_failure_sink(FailureSink sink) {
  std::lock_guard lock(mutex_);
  failure_sink_ = std::move(sink);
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

void Runtime::halt() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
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
  blocking_->join();
}

void Runtime::stop() {
  halt();
  std::unique_ptr<asio::io_context> io;
  std::shared_ptr<asio::thread_pool> old_pool;
  {
    std::lock_guard lock(mutex_);
    if (destroyed_) return;
    destroyed_ = true;
    // Work still queued on the blocking pool may refer to the io_context: destroy the pool
    // first when nobody else holds it, leaving a stopped one for late callers.
    if (blocking_.use_count() == 1) {
      old_pool = std::exchange(blocking_, std::make_shared<asio::thread_pool>(1));
      blocking_->stop();
    }
    io = std::move(io_);
  }
  old_pool.reset();
  // Destroys unfinished tasks; their destructors may call back into this runtime.
  io.reset();
}

}  // namespace brisel::platform
