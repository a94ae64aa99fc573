#include "platform/freedesktop/libnotify_display.hpp"

#include <gio/gio.h>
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

// Jobs beyond this many waiting are refused. Jobs only start calls, so a queue this long
// means the thread itself is stuck.
constexpr std::size_t kMaxQueuedJobs = 1024;

// The one thread of the process that talks to the notification server. Never destroyed: the
// replies and signals are dispatched in its context, and a call may still be out at exit.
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

gint dbus_timeout(std::chrono::milliseconds timeout) {
  return static_cast<gint>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, G_MAXINT));
}

// State of one display, touched on the notify thread only.
struct DisplayState {
  LibnotifyOptions options;
  GDBusConnection* bus = nullptr;
  guint action_subscription = 0;
  guint closed_subscription = 0;
  std::uint64_t next_seq = 1;
  struct Waiting {
    std::uint64_t seq = 0;
    NotificationDisplay::AnswerCallback answered;
  };
  std::map<std::uint32_t, Waiting> waiting;      // by the server's id
  std::map<std::uint64_t, std::uint32_t> order;  // the waiting ones in posting order
  // The server's id of the last notification of each key that arrived, and per key how many
  // posts were made and how many of them a withdrawal covers (a post still on its way when
  // its key was withdrawn is closed as it arrives).
  std::map<std::string, std::uint32_t> keyed;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> key_posts;

  DisplayState() = default;
  DisplayState(const DisplayState&) = delete;
  DisplayState& operator=(const DisplayState&) = delete;
  ~DisplayState() {
    if (bus == nullptr) return;
    if (action_subscription != 0) g_dbus_connection_signal_unsubscribe(bus, action_subscription);
    if (closed_subscription != 0) g_dbus_connection_signal_unsubscribe(bus, closed_subscription);
    g_object_unref(bus);
  }
};

using WeakState = std::weak_ptr<DisplayState>;

void free_weak_state(gpointer data) {
  delete static_cast<WeakState*>(data);
}

// The first answer releases the notification; later ones (a close that follows a click)
// find nothing.
void deliver_answer(DisplayState& state, std::uint32_t id, NotificationAnswer answer) {
  if (answer == NotificationAnswer::Dismissed) std::erase_if(state.keyed, [id](const auto& kv) { return kv.second == id; });
  auto it = state.waiting.find(id);
  if (it == state.waiting.end()) return;
  auto answered = std::move(it->second.answered);
  state.order.erase(it->second.seq);
  state.waiting.erase(it);
  if (answered) answered(answer);
}

void on_server_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                      GVariant* parameters, gpointer data) {
  auto state = static_cast<WeakState*>(data)->lock();
  if (!state) return;
  if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    NotificationAnswer answer = NotificationAnswer::Action;
    if (g_strcmp0(action, "default") == 0) answer = NotificationAnswer::Activated;
    if (g_strcmp0(action, "accept") == 0) answer = NotificationAnswer::Accept;
    if (g_strcmp0(action, "decline") == 0) answer = NotificationAnswer::Decline;
    deliver_answer(*state, id, answer);
  } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    deliver_answer(*state, id, NotificationAnswer::Dismissed);
  }
}

// The session bus and the subscription to the server's signals, made once per display.
bool ensure_bus(DisplayState& state, const std::shared_ptr<DisplayState>& shared) {
  if (state.bus != nullptr) return true;
  GError* error = nullptr;
  state.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  if (state.bus == nullptr) return false;
  // Matched on the server's name: signals from any other connection are not answers.
  state.action_subscription = g_dbus_connection_signal_subscribe(
      state.bus, kServerName, kServerInterface, "ActionInvoked", kServerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &on_server_signal, new WeakState(shared), &free_weak_state);
  state.closed_subscription = g_dbus_connection_signal_subscribe(
      state.bus, kServerName, kServerInterface, "NotificationClosed", kServerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &on_server_signal, new WeakState(shared), &free_weak_state);
  return true;
}

void close_on_server(DisplayState& state, std::uint32_t id) {
  if (state.bus == nullptr) return;
  g_dbus_connection_call(state.bus, kServerName, kServerPath, kServerInterface, "CloseNotification",
                         g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         dbus_timeout(state.options.query_timeout), nullptr, nullptr, nullptr);
}

// One Notify on its way.
struct PostContext {
  WeakState state;
  NotificationDisplay::PostCallback posted;
  NotificationDisplay::AnswerCallback answered;
  std::string key;
  std::uint64_t key_post = 0;
};

void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PostContext> context(static_cast<PostContext*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    std::string message = "the notification server refused the notification";
    if (error != nullptr && error->message != nullptr) message += std::string(": ") + error->message;
    g_clear_error(&error);
    context->posted(std::unexpected(PlatformError{std::move(message)}));
    return;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  if (auto state = context->state.lock()) {
    bool withdrawn = false;
    if (!context->key.empty()) {
      const auto posts = state->key_posts.find(context->key);
      withdrawn = posts != state->key_posts.end() && context->key_post <= posts->second.second;
      if (withdrawn) {
        close_on_server(*state, id);
      } else {
        state->keyed[context->key] = id;
      }
    }
    if (context->answered && !withdrawn) {
      const std::uint64_t seq = state->next_seq++;
      state->waiting[id] = DisplayState::Waiting{seq, std::move(context->answered)};
      state->order[seq] = id;
      while (state->order.size() > state->options.max_waiting) {
        state->waiting.erase(state->order.begin()->second);
        state->order.erase(state->order.begin());
      }
    }
  }
  context->posted({});
}

GVariant* notify_parameters(const DisplayState& state, const SystemNotification& notification,
                            std::uint32_t replaces, bool with_action) {
  const auto& options = state.options;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (with_action && notification.open_action) {
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
  }
  if (with_action && notification.call_actions) {
    for (const char* text : {"decline", "Reject", "accept", "Answer"}) g_variant_builder_add(&actions, "s", text);
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The application plays its own chime.
  g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(static_cast<guchar>(notification.urgency)));
  if (!options.desktop_entry.empty())
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(options.desktop_entry.c_str()));
  if (!notification.category.empty())
    g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string(valid_utf8(notification.category).c_str()));
  const std::string summary = valid_utf8(notification.summary);
  const std::string body = valid_utf8(notification.body);
  return g_variant_new("(susssasa{sv}i)", options.app_name.c_str(), replaces, "", summary.c_str(), body.c_str(),
                       &actions, &hints, -1);
}

NotificationServerInfo read_capabilities(GVariant* reply) {
  NotificationServerInfo info;
  GVariantIter* iter = nullptr;
  const gchar* capability = nullptr;
  g_variant_get(reply, "(as)", &iter);
  while (g_variant_iter_loop(iter, "&s", &capability)) info.capabilities.emplace_back(capability);
  g_variant_iter_free(iter);
  return info;
}

// The server's capabilities, asked once for the process: kept until the server's name
// changes owner on the bus (another server may read other things) and not kept after a
// failed question; every display that asks while the question is out waits for its answer.
// (One question per notification made a burst of messages a burst of questions, which a
// server may answer only after seconds, or not at all.) Touched on the notify thread only;
// never destroyed, as its subscription and a question may be out at exit.
class ServerCapabilities {
 public:
  static ServerCapabilities& instance() {
    static auto* capabilities = new ServerCapabilities();
    return *capabilities;
  }

  void ask(GDBusConnection* bus, std::chrono::milliseconds timeout, NotificationDisplay::ServerCallback done) {
    if (bus != bus_) watch(bus);
    if (known_) {
      done(*known_);
      return;
    }
    waiting_.push_back(std::move(done));
    if (asking_) return;
    asking_ = true;
    asked_of_ = owner_changes_;
    // Auto-start stays allowed: many desktops start their notification server on demand.
    g_dbus_connection_call(bus, kServerName, kServerPath, kServerInterface, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, dbus_timeout(timeout), nullptr,
                           &ServerCapabilities::on_answer, this);
  }

 private:
  ServerCapabilities() = default;

  // Follows the owner of the server's name on this bus (the session bus of the process).
  void watch(GDBusConnection* bus) {
    if (bus_ != nullptr) {
      g_dbus_connection_signal_unsubscribe(bus_, owner_subscription_);
      g_object_unref(bus_);
    }
    bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    known_.reset();
    ++owner_changes_;
    owner_subscription_ = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kServerName,
        G_DBUS_SIGNAL_FLAGS_NONE, &ServerCapabilities::on_owner_changed, this, nullptr);
  }

  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer data) {
    auto* self = static_cast<ServerCapabilities*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    const gchar* old_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, &old_owner, nullptr);
    self->known_.reset();
    // A server that appears while the question is out is the one that was started to answer
    // it; one that went away (or was replaced) may have answered for itself.
    if (old_owner != nullptr && *old_owner != '\0') ++self->owner_changes_;
  }

  static void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<ServerCapabilities*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    std::optional<NotificationServerInfo> answer;
    if (reply != nullptr) {
      answer = read_capabilities(reply);
      g_variant_unref(reply);
    }
    g_clear_error(&error);
    self->asking_ = false;
    if (answer && self->asked_of_ == self->owner_changes_) self->known_ = answer;
    auto waiting = std::exchange(self->waiting_, {});
    for (auto& done : waiting) {
      try {
        done(answer);
      } catch (...) {  // one display's callback failing leaves the others their answer
      }
    }
  }

  GDBusConnection* bus_ = nullptr;
  guint owner_subscription_ = 0;
  std::optional<NotificationServerInfo> known_;
  bool asking_ = false;
  // Counts the server's departures: an answer asked before one is not kept.
  std::uint64_t owner_changes_ = 0;
  std::uint64_t asked_of_ = 0;
  std::vector<NotificationDisplay::ServerCallback> waiting_;
};

class LibnotifyDisplay final : public NotificationDisplay {
 public:
  explicit LibnotifyDisplay(LibnotifyOptions options) : state_(std::make_shared<DisplayState>()) {
    state_->options = std::move(options);
    state_->options.app_name = valid_utf8(state_->options.app_name);
    state_->options.desktop_entry = valid_utf8(state_->options.desktop_entry);
  }
  LibnotifyDisplay(const LibnotifyDisplay&) = delete;
  LibnotifyDisplay& operator=(const LibnotifyDisplay&) = delete;

  // The state is released on the notify thread, where its subscriptions live; when it takes
  // no more jobs it is left as it is rather than touched from here.
  ~LibnotifyDisplay() override {
    auto* last = new std::shared_ptr<DisplayState>(std::move(state_));
    (void)NotifyThread::instance().invoke([last] { delete last; });
  }

  void query_server(ServerCallback done) override {
    (void)NotifyThread::instance().invoke([state = state_, done = std::move(done)]() mutable {
      if (!ensure_bus(*state, state)) {
        done(std::nullopt);
        return;
      }
      ServerCapabilities::instance().ask(state->bus, state->options.query_timeout, std::move(done));
    });
  }

  void post(SystemNotification notification, PostCallback posted, AnswerCallback answered) override {
    (void)NotifyThread::instance().invoke(
        [state = state_, notification = std::move(notification), posted = std::move(posted),
         answered = std::move(answered)]() mutable {
          if (!ensure_bus(*state, state)) {
            posted(std::unexpected(PlatformError{"no session bus"}));
            return;
          }
          const bool waits = (notification.open_action || notification.call_actions) && answered;
          std::uint32_t replaces = 0;
          std::uint64_t key_post = 0;
          if (!notification.key.empty()) {
            if (auto it = state->keyed.find(notification.key); it != state->keyed.end()) replaces = it->second;
            key_post = ++state->key_posts[notification.key].first;
          }
          GVariant* parameters = notify_parameters(*state, notification, replaces, waits);
          auto* context = new PostContext{state, std::move(posted), waits ? std::move(answered) : AnswerCallback{},
                                          notification.key, key_post};
          g_dbus_connection_call(state->bus, kServerName, kServerPath, kServerInterface, "Notify", parameters,
                                 G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, dbus_timeout(state->options.answer_window),
                                 nullptr, &on_notified, context);
        });
  }

  void withdraw(std::string key) override {
    (void)NotifyThread::instance().invoke([state = state_, key = std::move(key)] {
      if (auto posts = state->key_posts.find(key); posts != state->key_posts.end())
        posts->second.second = posts->second.first;
      const auto it = state->keyed.find(key);
      if (it == state->keyed.end()) return;
      const std::uint32_t id = it->second;
      state->keyed.erase(it);
      close_on_server(*state, id);
    });
  }

 private:
  std::shared_ptr<DisplayState> state_;
};

}  // namespace

std::shared_ptr<NotificationDisplay> make_libnotify_display(LibnotifyOptions options) {
  return std::make_shared<LibnotifyDisplay>(std::move(options));
}

}  // namespace brisel::platform::freedesktop
