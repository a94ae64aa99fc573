// Login items without a desktop, for tests: the registration is a flag, every call is
// recorded, and each operation can be made to fail or the read-back to disagree.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/login_items.hpp"

namespace brisel::platform::headless {

class HeadlessLoginItems final : public LoginItems {
 public:
  struct Faults {
    bool is_enabled = false;
    bool enable = false;
    bool disable = false;
    // What is_enabled answers after a successful enable or disable, whatever was asked.
    std::optional<bool> sticks_at;
  };

  explicit HeadlessLoginItems(bool enabled = false) : enabled_(enabled) {}

  std::expected<bool, PlatformError> is_enabled() override;
  std::expected<void, PlatformError> enable() override;
  std::expected<void, PlatformError> disable() override;

  void set_faults(Faults faults);
  // "is_enabled", "enable", "disable" in the order they were asked.
  [[nodiscard]] std::vector<std::string> calls() const;
  [[nodiscard]] bool enabled() const;

 private:
  std::expected<void, PlatformError> change(const char* name, bool Faults::*fails, bool enabled);

  mutable std::mutex mutex_;
  bool enabled_;
  Faults faults_;
  std::vector<std::string> calls_;
};

}  // namespace brisel::platform::headless
