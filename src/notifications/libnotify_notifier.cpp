#include <libnotify/notify.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "notifications/plain_notifier.hpp"

namespace brisel::notifications {

namespace {

// Posts wait on the notification server (a D-Bus call that a silent server holds for the
// bus's 25-second time-out), so they are carried out by one worker thread of their own,
// which alone talks to libnotify, in the order they were handed over.
class LibnotifyNotifier final : public PlainNotifier {
 public:
  LibnotifyNotifier(std::string app_name, std::chrono::milliseconds shutdown_grace)
      : shared_(std::make_shared<Shared>()), shutdown_grace_(shutdown_grace) {
    shared_->app_name = std::move(app_name);
    worker_ = std::thread([shared = shared_] { work(*shared); });
  }
  LibnotifyNotifier(const LibnotifyNotifier&) = delete;
  LibnotifyNotifier& operator=(const LibnotifyNotifier&) = delete;

  // Unposted notifications are dropped. A post the server still holds ends by the bus's
  // time-out: the worker is waited for only a short while and then left to end by itself
  // (it owns what it uses), so an exit or a restart never hangs on a silent server.
  ~LibnotifyNotifier() override {
    bool finished = false;
    {
      std::unique_lock lock(shared_->mutex);
      shared_->stopping = true;
      shared_->queue.clear();
      shared_->changed.notify_all();
      finished = shared_->changed.wait_for(lock, shutdown_grace_, [this] { return shared_->finished; });
    }
    if (finished) {
      worker_.join();
    } else {
      worker_.detach();
    }
  }

  bool post(std::string_view title, std::string_view body) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping || shared_->queue.size() >= kMaxQueued) return false;
    shared_->queue.emplace_back(std::string(title), std::string(body));
    shared_->changed.notify_all();
    return true;
  }

 private:
  // More than a handful waiting means the server does not answer: later ones are dropped.
  static constexpr std::size_t kMaxQueued = 16;

  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<std::string, std::string>> queue;
    std::string app_name;
    bool stopping = false;
    bool finished = false;
  };

  static void work(Shared& shared) {
    while (true) {
      std::pair<std::string, std::string> next;
      {
        std::unique_lock lock(shared.mutex);
        shared.changed.wait(lock, [&] { return shared.stopping || !shared.queue.empty(); });
        if (shared.stopping) break;
        next = std::move(shared.queue.front());
        shared.queue.pop_front();
      }
      show(shared.app_name, next.first, next.second);
    }
    std::lock_guard lock(shared.mutex);
    shared.finished = true;
    shared.changed.notify_all();
  }

  static void show(const std::string& app_name, const std::string& title, const std::string& body) {
    // notify_init fails while no session bus exists; it is tried again on every post so a
    // server that appears later is used.
    if (!notify_is_initted() && !notify_init(app_name.c_str())) return;
    NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    if (note == nullptr) return;
    GError* error = nullptr;
    (void)notify_notification_show(note, &error);
    if (error != nullptr) g_error_free(error);
    g_object_unref(note);
  }

  std::shared_ptr<Shared> shared_;
  std::chrono::milliseconds shutdown_grace_;
  std::thread worker_;
};

}  // namespace

std::shared_ptr<PlainNotifier> make_libnotify_notifier(std::string app_name, std::chrono::milliseconds shutdown_grace) {
  return std::make_shared<LibnotifyNotifier>(std::move(app_name), shutdown_grace);
}

}  // namespace brisel::notifications
