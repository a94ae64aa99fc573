/*
 * Keeps a login-item registration as one flag behind a mutex, logging each operation by name
 * before its fault is checked, so that refused calls are recorded too.
 */
#include "platform/headless/headless_login_items.hpp"

namespace brisel::platform::headless {

std::expected<bool, PlatformError> HeadlessLoginItems::is_enabled() {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("is_enabled");
  if (faults_.is_enabled) return std::unexpected(PlatformError{"login items unreadable"});
  return enabled_;
}

std::expected<void, PlatformError> HeadlessLoginItems::enable() {
  return change("enable", &Faults::enable, true);
}

std::expected<void, PlatformError> HeadlessLoginItems::disable() {
  return change("disable", &Faults::disable, false);
}

std::expected<void, PlatformError> HeadlessLoginItems::change(const char* name, bool Faults::*fails, bool enabled) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back(name);
  if (faults_.*fails) return std::unexpected(PlatformError{std::string(name) + " refused"});
  // Success and effect can differ here: with sticks_at set to false, enable() returns no error yet
  // leaves enabled_ false, so the next is_enabled() answers false. Without it the requested value
  // is stored.
  enabled_ = faults_.sticks_at.value_or(enabled);
  return {};
}

void HeadlessLoginItems::set_faults(Faults faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

std::vector<std::string> HeadlessLoginItems::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool HeadlessLoginItems::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

}  // namespace brisel::platform::headless
