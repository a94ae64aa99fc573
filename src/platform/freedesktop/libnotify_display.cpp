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

// The server's ids are its own: another server that takes the name gives the same numbers
// to other notifications. Every id is kept with the unique bus name of the server that
// issued it, and used only while that server holds the name.
struct ServerId {
  std::string owner;  // the issuing server's unique name
  std::uint32_t id = 0;
  friend auto operator<=>(const ServerId&, const ServerId&) = default;
};

// The owner of the server's name on the process's session bus, and the server's
// capabilities, asked once for the process: kept until the name changes owner (another
// server may read other things) and not kept after a failed question; every display that
// asks while the question is out waits for its answer. (One question per notification made
// a burst of messages a burst of questions, which a server may answer only after seconds, or
// not at all.) While the server is gone, for at most the question's time-out after it went,
// questions wait for the next server (a restarting server is back within a moment; failing
// in between would close the display for minutes). Touched on the notify thread only; never
// destroyed, as its subscription, its timer and a question may be out at exit.
class ServerWatch {
 public:
  // The capabilities and the unique name of the server that gave them ("" when unknown).
  using Answer = std::function<void(std::optional<NotificationServerInfo>, const std::string& owner)>;
  // The name's new owner ("" when it went away).
  using Follower = std::function<void(const std::string& owner)>;

  static ServerWatch& instance() {
    static auto* watch = new ServerWatch();
    return *watch;
  }

  // Follows the owner of the server's name on this bus.
  void watch(GDBusConnection* bus) {
    if (bus == bus_) return;
    if (bus_ != nullptr) {
      g_dbus_connection_signal_unsubscribe(bus_, owner_subscription_);
      g_object_unref(bus_);
    }
    bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    known_.reset();
    owner_.reset();
    ++owner_changes_;
    owner_subscription_ = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kServerName,
        G_DBUS_SIGNAL_FLAGS_NONE, &ServerWatch::on_owner_changed, this, nullptr);
  }

  // The name's owner as last seen: none known yet, "" while nobody holds it.
  [[nodiscard]] const std::optional<std::string>& owner() const noexcept { return owner_; }

  // True when an id of this server may be used: it holds the name, as far as is known.
  [[nodiscard]] bool current(const std::string& issuer) const { return !owner_ || *owner_ == issuer; }

  std::uint64_t follow(Follower follower) {
    followers_.emplace(++next_follower_, std::move(follower));
    return next_follower_;
  }
  void unfollow(std::uint64_t token) { followers_.erase(token); }

  void ask(GDBusConnection* bus, std::chrono::milliseconds timeout, Answer done) {
    watch(bus);
    timeout_ = timeout;
    if (known_ && owner_ && !owner_->empty()) {
      done(*known_, *owner_);
      return;
    }
    if (waits_for_server()) {
      park(std::move(done));
      return;
    }
    waiting_.push_back(std::move(done));
    if (!asking_) start_question();
  }

 private:
  ServerWatch() = default;

  [[nodiscard]] bool waits_for_server() const {
    return owner_ && owner_->empty() && gone_at_ && std::chrono::steady_clock::now() < *gone_at_ + timeout_;
  }

  void park(Answer done) {
    parked_.push_back(std::move(done));
    if (park_timer_ != nullptr) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*gone_at_ + timeout_ -
                                                                            std::chrono::steady_clock::now());
    park_timer_ = g_timeout_source_new(static_cast<guint>(std::max<std::chrono::milliseconds::rep>(left.count(), 1)));
    g_source_set_callback(park_timer_, &ServerWatch::on_park_timeout, this, nullptr);
    g_source_attach(park_timer_, g_main_context_get_thread_default());
  }

  void stop_park_timer() {
    if (park_timer_ == nullptr) return;
    g_source_destroy(park_timer_);
    g_source_unref(park_timer_);
    park_timer_ = nullptr;
  }

  // No server came back in time: the questions that waited have no answer.
  static gboolean on_park_timeout(gpointer data) {
    auto* self = static_cast<ServerWatch*>(data);
    g_source_unref(self->park_timer_);
    self->park_timer_ = nullptr;
    answer_all(std::exchange(self->parked_, {}), std::nullopt, "");
    return G_SOURCE_REMOVE;
  }

  void start_question() {
    asking_ = true;
    asked_of_ = owner_changes_;
    // To the name, not to a server: auto-start stays allowed, as many desktops start their
    // notification server on demand. The answer's sender is the server that holds it.
    GDBusMessage* message = g_dbus_message_new_method_call(kServerName, kServerPath, kServerInterface, "GetCapabilities");
    g_dbus_connection_send_message_with_reply(bus_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, dbus_timeout(timeout_),
                                              nullptr, nullptr, &ServerWatch::on_answer, this);
    g_object_unref(message);
  }

  static void answer_all(std::vector<Answer> answers, const std::optional<NotificationServerInfo>& info,
                         const std::string& owner) {
    for (auto& done : answers) {
      try {
        done(info, owner);
      } catch (...) {  // one display's callback failing leaves the others their answer
      }
    }
  }

  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer data) {
    auto* self = static_cast<ServerWatch*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, &old_owner, &new_owner);
    self->known_.reset();
    // A server that appears while the question is out is the one that was started to answer
    // it; one that went away (or was replaced) may have answered for itself.
    if (*old_owner != '\0') ++self->owner_changes_;
    self->owner_ = new_owner;
    if (*new_owner == '\0') {
      self->gone_at_ = std::chrono::steady_clock::now();
    } else {
      self->gone_at_.reset();
      self->stop_park_timer();
      // The questions that waited for a server go to this one.
      for (auto& done : std::exchange(self->parked_, {})) self->waiting_.push_back(std::move(done));
      if (!self->waiting_.empty() && !self->asking_) self->start_question();
    }
    // Copied: a follower may stop following meanwhile.
    std::vector<Follower> followers;
    for (const auto& [token, follower] : self->followers_) followers.push_back(follower);
    const std::string owner = new_owner;
    for (auto& follower : followers) {
      try {
        follower(owner);
      } catch (...) {  // the other displays still forget the gone server's ids
      }
    }
  }

  static void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<ServerWatch*>(data);
    GError* error = nullptr;
    GDBusMessage* reply =
        g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &error);
    std::optional<NotificationServerInfo> answer;
    std::string owner;
    if (reply != nullptr && !g_dbus_message_to_gerror(reply, &error)) {
      GVariant* body = g_dbus_message_get_body(reply);
      if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(as)"))) {
        answer = read_capabilities(body);
        if (const gchar* sender = g_dbus_message_get_sender(reply)) owner = sender;
      }
    }
    if (reply != nullptr) g_object_unref(reply);
    g_clear_error(&error);
    self->asking_ = false;
    auto waiting = std::exchange(self->waiting_, {});
    const bool same_server = self->asked_of_ == self->owner_changes_;
    if (answer && same_server) {
      self->known_ = answer;
      if (!owner.empty()) self->owner_ = owner;
    }
    // Asked of a server that went meanwhile: the question is asked again, of the next one.
    if (!answer && !same_server) {
      for (auto& done : waiting) self->ask(self->bus_, self->timeout_, std::move(done));
      return;
    }
    answer_all(std::move(waiting), answer, owner);
  }

  static NotificationServerInfo read_capabilities(GVariant* body) {
    NotificationServerInfo info;
    GVariantIter* iter = nullptr;
    const gchar* capability = nullptr;
    g_variant_get(body, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &capability)) info.capabilities.emplace_back(capability);
    g_variant_iter_free(iter);
    return info;
  }

  GDBusConnection* bus_ = nullptr;
  guint owner_subscription_ = 0;
  std::optional<NotificationServerInfo> known_;
  std::optional<std::string> owner_;
  std::optional<std::chrono::steady_clock::time_point> gone_at_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(3)};
  bool asking_ = false;
  // Counts the server's departures: an answer asked before one is not kept.
  std::uint64_t owner_changes_ = 0;
  std::uint64_t asked_of_ = 0;
  std::vector<Answer> waiting_;
  std::vector<Answer> parked_;
  GSource* park_timer_ = nullptr;
  std::map<std::uint64_t, Follower> followers_;
  std::uint64_t next_follower_ = 0;
};

// State of one display, touched on the notify thread only.
struct DisplayState {
  LibnotifyOptions options;
  GDBusConnection* bus = nullptr;
  guint action_subscription = 0;
  guint closed_subscription = 0;
  std::uint64_t follower = 0;
  std::uint64_t next_seq = 1;
  struct Waiting {
    std::uint64_t seq = 0;
    NotificationDisplay::AnswerCallback answered;
  };
  std::map<ServerId, Waiting> waiting;
  std::map<std::uint64_t, ServerId> order;  // the waiting ones in posting order
  // The server's id of the last notification of each key that arrived, and per key how many
  // posts were made and how many of them a withdrawal covers (a post still on its way when
  // its key was withdrawn is closed as it arrives).
  std::map<std::string, ServerId> keyed;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> key_posts;
  // Told when a server takes the name.
  std::function<void()> server_appeared;

  DisplayState() = default;
  DisplayState(const DisplayState&) = delete;
  DisplayState& operator=(const DisplayState&) = delete;
  ~DisplayState() {
    if (bus == nullptr) return;
    if (follower != 0) ServerWatch::instance().unfollow(follower);
    if (action_subscription != 0) g_dbus_connection_signal_unsubscribe(bus, action_subscription);
    if (closed_subscription != 0) g_dbus_connection_signal_unsubscribe(bus, closed_subscription);
    g_object_unref(bus);
  }

  // The name has a new owner (or none): every id another server issued is forgotten.
  void owner_changed(const std::string& owner) {
    std::erase_if(keyed, [&](const auto& kv) { return kv.second.owner != owner; });
    std::erase_if(order, [&](const auto& kv) { return kv.second.owner != owner; });
    std::erase_if(waiting, [&](const auto& kv) { return kv.first.owner != owner; });
    if (!owner.empty() && server_appeared) server_appeared();
  }
};

using WeakState = std::weak_ptr<DisplayState>;

void free_weak_state(gpointer data) {
  delete static_cast<WeakState*>(data);
}

// The first answer releases the notification; later ones (a close that follows a click)
// find nothing.
void deliver_answer(DisplayState& state, const ServerId& id, NotificationAnswer answer) {
  if (answer == NotificationAnswer::Dismissed) std::erase_if(state.keyed, [&](const auto& kv) { return kv.second == id; });
  auto it = state.waiting.find(id);
  if (it == state.waiting.end()) return;
  auto answered = std::move(it->second.answered);
  state.order.erase(it->second.seq);
  state.waiting.erase(it);
  if (answered) answered(answer);
}

void on_server_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal,
                      GVariant* parameters, gpointer data) {
  auto state = static_cast<WeakState*>(data)->lock();
  if (!state || sender == nullptr) return;
  if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    NotificationAnswer answer = NotificationAnswer::Action;
    if (g_strcmp0(action, "default") == 0) answer = NotificationAnswer::Activated;
    if (g_strcmp0(action, "accept") == 0) answer = NotificationAnswer::Accept;
    if (g_strcmp0(action, "decline") == 0) answer = NotificationAnswer::Decline;
    deliver_answer(*state, ServerId{sender, id}, answer);
  } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    deliver_answer(*state, ServerId{sender, id}, NotificationAnswer::Dismissed);
  }
}

// The session bus, the subscription to the server's signals and to its owner's changes,
// made once per display.
bool ensure_bus(DisplayState& state, const std::shared_ptr<DisplayState>& shared) {
  if (state.bus != nullptr) return true;
  GError* error = nullptr;
  state.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  if (state.bus == nullptr) return false;
  // Matched on the server's name: signals from any other connection are not answers (and
  // each answer is taken only from the server that issued its id).
  state.action_subscription = g_dbus_connection_signal_subscribe(
      state.bus, kServerName, kServerInterface, "ActionInvoked", kServerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &on_server_signal, new WeakState(shared), &free_weak_state);
  state.closed_subscription = g_dbus_connection_signal_subscribe(
      state.bus, kServerName, kServerInterface, "NotificationClosed", kServerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &on_server_signal, new WeakState(shared), &free_weak_state);
  auto& watch = ServerWatch::instance();
  watch.watch(state.bus);
  state.follower = watch.follow([weak = WeakState(shared)](const std::string& owner) {
    if (auto held = weak.lock()) held->owner_changed(owner);
  });
  return true;
}

// Closed on the server that issued the id, and only while it holds the name: a server that
// went or was replaced took its notifications with it.
void close_on_server(DisplayState& state, const ServerId& id) {
  if (state.bus == nullptr || id.owner.empty() || !ServerWatch::instance().current(id.owner)) return;
  g_dbus_connection_call(state.bus, id.owner.c_str(), kServerPath, kServerInterface, "CloseNotification",
                         g_variant_new("(u)", id.id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         dbus_timeout(state.options.query_timeout), nullptr, nullptr, nullptr);
}

// One notification on its way to the server.
struct PostContext {
  WeakState state;
  SystemNotification notification;
  NotificationDisplay::PostCallback posted;
  NotificationDisplay::AnswerCallback answered;  // empty when it waits for no answer
  std::uint64_t key_post = 0;
  std::string owner;     // the server it was sent to ("" when none was known)
  bool resent = false;   // sent again after its server went
};

void send_notify(std::unique_ptr<PostContext> context);

// The server the notification was sent to went away (or lost the name) before it answered:
// sent again, once, to the server that holds the name now, or that takes it within the
// question's time-out. The bus's answer about the owner comes after the news of the change.
void on_owner_checked(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PostContext> context(static_cast<PostContext*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  std::string owner;
  if (reply != nullptr) {
    const gchar* name = nullptr;
    g_variant_get(reply, "(&s)", &name);
    owner = name;
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  if (owner == context->owner) {
    context->posted(std::unexpected(PlatformError{"the notification server refused the notification"}));
    return;
  }
  context->resent = true;
  send_notify(std::move(context));
}

void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PostContext> context(static_cast<PostContext*>(data));
  GError* error = nullptr;
  GDBusMessage* reply = g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &error);
  GVariant* body = nullptr;
  if (reply != nullptr && !g_dbus_message_to_gerror(reply, &error)) body = g_dbus_message_get_body(reply);
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
    std::string message = "the notification server refused the notification";
    if (error != nullptr && error->message != nullptr) message += std::string(": ") + error->message;
    g_clear_error(&error);
    if (reply != nullptr) g_object_unref(reply);
    if (!context->resent && !context->owner.empty()) {
      auto* bus = G_DBUS_CONNECTION(source);
      g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetNameOwner", g_variant_new("(s)", kServerName), G_VARIANT_TYPE("(s)"),
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &on_owner_checked, context.release());
      return;
    }
    context->posted(std::unexpected(PlatformError{std::move(message)}));
    return;
  }
  ServerId id;
  g_variant_get(body, "(u)", &id.id);
  if (const gchar* sender = g_dbus_message_get_sender(reply)) id.owner = sender;
  g_object_unref(reply);
  auto state = context->state.lock();
  // Shown by a server that no longer holds the name: its id means nothing to the next one.
  if (state && !id.owner.empty() && ServerWatch::instance().current(id.owner)) {
    bool withdrawn = false;
    const auto& key = context->notification.key;
    if (!key.empty()) {
      const auto posts = state->key_posts.find(key);
      withdrawn = posts != state->key_posts.end() && context->key_post <= posts->second.second;
      if (withdrawn) {
        close_on_server(*state, id);
      } else {
        state->keyed[key] = id;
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

// Sends Notify to the server that holds the name (found first, waiting for one that is
// restarting): its id then belongs to that server. Without a known server it goes to the
// name, as to a server that answers no question.
void send_notify(std::unique_ptr<PostContext> outgoing) {
  auto display = outgoing->state.lock();
  if (!display) return;  // the display is gone: its callbacks are dropped
  auto* raw = outgoing.release();
  ServerWatch::instance().ask(
      display->bus, display->options.query_timeout,
      [raw](const std::optional<NotificationServerInfo>&, const std::string& owner) {
        std::unique_ptr<PostContext> context(raw);
        auto state = context->state.lock();
        if (!state) return;
        context->owner = owner;
        std::uint32_t replaces = 0;
        if (const auto it = state->keyed.find(context->notification.key);
            !context->notification.key.empty() && it != state->keyed.end() && it->second.owner == owner)
          replaces = it->second.id;
        GVariant* parameters = notify_parameters(*state, context->notification, replaces, bool(context->answered));
        GDBusMessage* message = g_dbus_message_new_method_call(owner.empty() ? kServerName : owner.c_str(), kServerPath,
                                                               kServerInterface, "Notify");
        g_dbus_message_set_body(message, parameters);
        g_dbus_connection_send_message_with_reply(state->bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                  dbus_timeout(state->options.answer_window), nullptr, nullptr,
                                                  &on_notified, context.release());
        g_object_unref(message);
      });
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
      ServerWatch::instance().ask(state->bus, state->options.query_timeout,
                                  [done = std::move(done)](std::optional<NotificationServerInfo> info,
                                                           const std::string&) { done(std::move(info)); });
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
          std::uint64_t key_post = 0;
          if (!notification.key.empty()) key_post = ++state->key_posts[notification.key].first;
          send_notify(std::unique_ptr<PostContext>(new PostContext{
              state, std::move(notification), std::move(posted), waits ? std::move(answered) : AnswerCallback{},
              key_post, {}, false}));
        });
  }

  void withdraw(std::string key) override {
    (void)NotifyThread::instance().invoke([state = state_, key = std::move(key)] {
      if (auto posts = state->key_posts.find(key); posts != state->key_posts.end())
        posts->second.second = posts->second.first;
      const auto it = state->keyed.find(key);
      if (it == state->keyed.end()) return;
      const ServerId id = it->second;
      state->keyed.erase(it);
      close_on_server(*state, id);
    });
  }

  void set_server_listener(std::function<void()> appeared) override {
    (void)NotifyThread::instance().invoke([state = state_, appeared = std::move(appeared)]() mutable {
      state->server_appeared = std::move(appeared);
      // Followed from now on, before anything is shown.
      (void)ensure_bus(*state, state);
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
