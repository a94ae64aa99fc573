#include "platform/freedesktop/libnotify_display.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brisel::platform::freedesktop {

namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kServerInterface = "org.freedesktop.Notifications";

// Jobs beyond this many waiting are refused: the server holds the thread (a post waits up to
// the bus's 25-second time-out) and what queues behind it would come too late anyway.
constexpr std::size_t kMaxQueuedJobs = 256;

// The one thread of the process that calls libnotify. Never destroyed: libnotify's shared
// proxy belongs to this thread's context, and a call may still be out at exit.
class NotifyThread {
 public:
  static NotifyThread& instance() {
    static NotifyThread* thread = new NotifyThread();
    return *thread;
  }

  // Runs the job on the thread, after every job handed over before it. False (the job is
  // destroyed uncalled) when too many wait.
  bool invoke(std::function<void()> job) {
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= kMaxQueuedJobs) return false;
      queue_.push_back(std::move(job));
      schedule = !scheduled_;
      scheduled_ = true;
    }
    // An idle source rather than g_main_context_invoke, which would run the drain at once,
    // inside a job, when called from this thread.
    if (schedule) {
      GSource* source = g_idle_source_new();
      g_source_set_callback(source, &NotifyThread::drain, this, nullptr);
      g_source_attach(source, context_);
      g_source_unref(source);
    }
    return true;
  }

 private:
  NotifyThread() : context_(g_main_context_new()) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    pthread_setname_np(pthread_self(), "brisel-notify");
    g_main_context_push_thread_default(context_);
    GMainLoop* loop = g_main_loop_new(context_, FALSE);
    g_main_loop_run(loop);
  }

  static gboolean drain(gpointer data) {
    auto* self = static_cast<NotifyThread*>(data);
    while (true) {
      std::function<void()> job;
      {
        std::lock_guard lock(self->mutex_);
        if (self->queue_.empty()) {
          self->scheduled_ = false;
          return G_SOURCE_REMOVE;
        }
        job = std::move(self->queue_.front());
        self->queue_.pop_front();
      }
      try {
        job();
      } catch (...) {  // a job's callback failed; the thread serves on
      }
    }
  }

  GMainContext* context_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
};

// Text for the D-Bus "s" type, which must be UTF-8.
std::string valid_utf8(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// State of one display, touched on the notify thread only.
struct DisplayState {
  LibnotifyOptions options;
  std::uint64_t next_key = 1;
  struct Waiting {
    NotifyNotification* note = nullptr;
    NotificationDisplay::AnswerCallback answered;
  };
  std::map<std::uint64_t, Waiting> waiting;  // by key: posting order

  ~DisplayState() {
    for (auto& [key, entry] : waiting) g_object_unref(entry.note);
  }
};

// What libnotify hands back to the action and close callbacks of one notification.
struct AnswerRef {
  std::weak_ptr<DisplayState> state;
  std::uint64_t key = 0;
};

void free_answer_ref(gpointer data) {
  delete static_cast<AnswerRef*>(data);
}

void free_answer_ref_closure(gpointer data, GClosure*) {
  free_answer_ref(data);
}

// The first answer releases the notification; later ones (a close that follows a click)
// find nothing.
void deliver_answer(const AnswerRef& ref, NotificationAnswer answer) {
  auto state = ref.state.lock();
  if (!state) return;
  auto it = state->waiting.find(ref.key);
  if (it == state->waiting.end()) return;
  auto answered = std::move(it->second.answered);
  NotifyNotification* note = it->second.note;
  state->waiting.erase(it);
  // libnotify still uses the notification after this callback returns: let go of it later.
  if (!NotifyThread::instance().invoke([note] { g_object_unref(note); })) g_object_unref(note);
  if (answered) answered(answer);
}

void on_action(NotifyNotification*, char* action, gpointer data) {
  const bool activated = action != nullptr && g_strcmp0(action, "default") == 0;
  deliver_answer(*static_cast<AnswerRef*>(data),
                 activated ? NotificationAnswer::Activated : NotificationAnswer::Action);
}

void on_closed(NotifyNotification*, gpointer data) {
  deliver_answer(*static_cast<AnswerRef*>(data), NotificationAnswer::Dismissed);
}

void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<NotificationDisplay::ServerCallback> done(static_cast<NotificationDisplay::ServerCallback*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    (*done)(std::nullopt);
    return;
  }
  NotificationServerInfo info;
  GVariantIter* iter = nullptr;
  const gchar* capability = nullptr;
  g_variant_get(reply, "(as)", &iter);
  while (g_variant_iter_loop(iter, "&s", &capability)) info.capabilities.emplace_back(capability);
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  (*done)(std::move(info));
}

class LibnotifyDisplay final : public NotificationDisplay {
 public:
  explicit LibnotifyDisplay(LibnotifyOptions options) : state_(std::make_shared<DisplayState>()) {
    state_->options = std::move(options);
    state_->options.app_name = valid_utf8(state_->options.app_name);
    state_->options.desktop_entry = valid_utf8(state_->options.desktop_entry);
  }
  LibnotifyDisplay(const LibnotifyDisplay&) = delete;
  LibnotifyDisplay& operator=(const LibnotifyDisplay&) = delete;

  // The waiting notifications are released on the notify thread, where they live; when it
  // takes no more jobs they are left as they are rather than touched from here.
  ~LibnotifyDisplay() override {
    auto* last = new std::shared_ptr<DisplayState>(std::move(state_));
    (void)NotifyThread::instance().invoke([last] { delete last; });
  }

  void query_server(ServerCallback done) override {
    const auto timeout = state_->options.query_timeout;
    (void)NotifyThread::instance().invoke([done = std::move(done), timeout]() mutable {
      GError* error = nullptr;
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (bus == nullptr) {
        g_clear_error(&error);
        done(std::nullopt);
        return;
      }
      // Asynchronous, with its own time-out: a server that never answers holds nothing.
      // Auto-start stays allowed: many desktops start their notification server on demand.
      g_dbus_connection_call(bus, kServerName, kServerPath, kServerInterface, "GetCapabilities", nullptr,
                             G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                             static_cast<gint>(std::min<std::chrono::milliseconds::rep>(timeout.count(), G_MAXINT)),
                             nullptr, &on_capabilities, new ServerCallback(std::move(done)));
      g_object_unref(bus);
    });
  }

  void post(SystemNotification notification, PostCallback posted, AnswerCallback answered) override {
    (void)NotifyThread::instance().invoke(
        [state = state_, notification = std::move(notification), posted = std::move(posted),
         answered = std::move(answered)]() mutable { show(*state, state, notification, posted, std::move(answered)); });
  }

 private:
  static void show(DisplayState& state, const std::shared_ptr<DisplayState>& shared,
                   const SystemNotification& notification, const PostCallback& posted, AnswerCallback answered) {
    const auto& options = state.options;
    if (!notify_is_initted()) (void)notify_init(options.app_name.c_str());
    const std::string summary = valid_utf8(notification.summary);
    const std::string body = valid_utf8(notification.body);
    NotifyNotification* note = notify_notification_new(summary.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
    notify_notification_set_app_name(note, options.app_name.c_str());
    // The application plays its own chime.
    notify_notification_set_hint(note, "suppress-sound", g_variant_new_boolean(TRUE));
    if (!options.desktop_entry.empty())
      notify_notification_set_hint(note, "desktop-entry", g_variant_new_string(options.desktop_entry.c_str()));

    const bool waits = notification.open_action && answered;
    const std::uint64_t key = waits ? state.next_key++ : 0;
    if (waits) {
      notify_notification_add_action(note, "default", "Open", &on_action, new AnswerRef{shared, key}, &free_answer_ref);
      g_signal_connect_data(note, "closed", G_CALLBACK(&on_closed), new AnswerRef{shared, key},
                            &free_answer_ref_closure, GConnectFlags{});
    }

    GError* error = nullptr;
    if (!notify_notification_show(note, &error)) {
      std::string message = "the notification server refused the notification";
      if (error != nullptr && error->message != nullptr) message += std::string(": ") + error->message;
      g_clear_error(&error);
      g_object_unref(note);
      posted(std::unexpected(PlatformError{std::move(message)}));
      return;
    }
    if (!waits) {
      g_object_unref(note);
    } else {
      state.waiting.emplace(key, DisplayState::Waiting{note, std::move(answered)});
      while (state.waiting.size() > options.max_waiting) {
        g_object_unref(state.waiting.begin()->second.note);
        state.waiting.erase(state.waiting.begin());
      }
    }
    posted({});
  }

  std::shared_ptr<DisplayState> state_;
};

}  // namespace

std::shared_ptr<NotificationDisplay> make_libnotify_display(LibnotifyOptions options) {
  return std::make_shared<LibnotifyDisplay>(std::move(options));
}

}  // namespace brisel::platform::freedesktop
