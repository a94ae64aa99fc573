#include <libnotify/notify.h>

#include <string>

#include "notifications/plain_notifier.hpp"

namespace brisel::notifications {

namespace {

class LibnotifyNotifier final : public PlainNotifier {
 public:
  explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

  bool post(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    // notify_init is cheap once done and fails while no session bus exists; try again on
    // every post so a server that appears later is used.
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) return false;
    const std::string t(title);
    const std::string b(body);
    NotifyNotification* note = notify_notification_new(t.c_str(), b.c_str(), nullptr);
    if (note == nullptr) return false;
    GError* error = nullptr;
    const bool shown = notify_notification_show(note, &error) != FALSE;
    if (error != nullptr) g_error_free(error);
    g_object_unref(note);
    return shown;
  }

 private:
  std::mutex mutex_;
  std::string app_name_;
};

}  // namespace

std::shared_ptr<PlainNotifier> make_libnotify_notifier(std::string app_name) {
  return std::make_shared<LibnotifyNotifier>(std::move(app_name));
}

}  // namespace brisel::notifications
