#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace brisel::test {

// A wall clock the test moves by whole seconds, as a machine that slept would find it.
struct ShiftableWallClock {
  std::shared_ptr<std::atomic<std::int64_t>> offset = std::make_shared<std::atomic<std::int64_t>>(0);
  void shift(std::int64_t seconds) const { *offset += seconds; }
  [[nodiscard]] std::function<std::chrono::system_clock::time_point()> clock() const {
    return [o = offset] { return std::chrono::system_clock::now() + std::chrono::seconds(o->load()); };
  }
};

}  // namespace brisel::test
