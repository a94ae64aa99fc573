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
  // Hands the notification over and returns at once, from any thread; never waits on the
  // notification server. False when it was not taken (too many waiting, or shutting down).
  virtual bool post(std::string_view title, std::string_view body) = 0;
  // As post, under a key: a later one with the same key takes its place, and withdraw()
  // takes it off the desktop. A notifier without keys posts it plainly and withdraws nothing.
  virtual bool post_keyed(std::string_view title, std::string_view body, std::string_view /*key*/) {
    return post(title, body);
  }
  virtual void withdraw(std::string_view /*key*/) {}
};

// The desktop's one is make_display_notifier (display.hpp), over the notification display.

// Keeps what was posted, for tests.
class RecordingNotifier final : public PlainNotifier {
 public:
  bool post(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    posted_.emplace_back(title, body);
    return true;
  }
  bool post_keyed(std::string_view title, std::string_view body, std::string_view key) override {
    std::lock_guard lock(mutex_);
    posted_.emplace_back(title, body);
    keys_.emplace_back(key);
    return true;
  }
  void withdraw(std::string_view key) override {
    std::lock_guard lock(mutex_);
    withdrawn_.emplace_back(key);
  }
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  [[nodiscard]] std::vector<std::string> withdrawn() const {
    std::lock_guard lock(mutex_);
    return withdrawn_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> posted_;
  std::vector<std::string> keys_;
  std::vector<std::string> withdrawn_;
};

}  // namespace brisel::notifications
