// A plain notifier for the menu's tests: keeps each notification with whether it was
// handed over on the application's main thread, which must never wait on a notification
// server.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "notifications/plain_notifier.hpp"
#include "platform/app.hpp"

namespace brisel::test {

struct Notice {
  std::string title;
  std::string body;
  bool on_main_thread = false;
  friend bool operator==(const Notice&, const Notice&) = default;
};

class NotingNotifier final : public notifications::PlainNotifier {
 public:
  // The application whose main thread is watched; set once it runs. Held weakly: the
  // application itself holds the notifier.
  void watch(const platform::AppHandle& app) {
    std::lock_guard lock(mutex_);
    app_ = app.core();
  }
  bool post(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    const auto core = app_.lock();
    posted_.push_back({std::string(title), std::string(body), core && platform::AppHandle(core).on_main_thread()});
    return true;
  }
  [[nodiscard]] std::vector<Notice> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<platform::AppCore> app_;
  std::vector<Notice> posted_;
};

}  // namespace brisel::test
