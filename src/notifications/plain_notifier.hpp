// Plain notifications with a title and a body, for results the user should hear about
// outside the page (a sign-in that cannot keep its key, menu actions that failed).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel::notifications {

class PlainNotifier {
 public:
  virtual ~PlainNotifier() = default;
  // Blocks on the notification service (a D-Bus call): run it on the blocking pool.
  // False when the notification could not be posted.
  virtual bool post(std::string_view title, std::string_view body) = 0;
};

// The desktop's notification server (freedesktop notifications over D-Bus).
[[nodiscard]] std::shared_ptr<PlainNotifier> make_libnotify_notifier(std::string app_name);

// Keeps what was posted, for tests.
class RecordingNotifier final : public PlainNotifier {
 public:
  bool post(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    posted_.emplace_back(title, body);
    return true;
  }
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> posted_;
};

}  // namespace brisel::notifications
