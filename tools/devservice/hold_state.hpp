// The shared state behind Hold: who is waiting, and how to wake them on release.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "devservice/service.hpp"

namespace brisel::devservice {

struct Hold::State {
  mutable std::mutex mutex;
  mutable std::condition_variable arrived_cv;
  bool open = false;
  std::size_t arrived = 0;
  std::vector<std::function<void()>> wakers;  // run once, on release

  // Counts the arrival; true when the gate is already open (the waker is then dropped).
  bool arrive(std::function<void()> waker) {
    std::lock_guard lock(mutex);
    ++arrived;
    arrived_cv.notify_all();
    if (open) return true;
    wakers.push_back(std::move(waker));
    return false;
  }
};

}  // namespace brisel::devservice
