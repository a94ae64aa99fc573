#include "platform/gtk/gtk_backend.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/desktop_entry.hpp"
#include "platform/gtk/guarded.hpp"
#include "platform/gtk/navigation_guard_host.hpp"
#include "platform/gtk/navigation_guard_protocol.hpp"
#include "platform/instance_lock.hpp"
#include "platform/restart.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace brisel::platform::gtk {

namespace {

// --- small RAII helpers ---------------------------------------------------------------

struct GObjectUnref {
  void operator()(gpointer object) const noexcept {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const noexcept { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

// --- the main-thread queue ------------------------------------------------------------

// One FIFO drained by one source of the default main context. g_idle_add would interleave
// with other idle sources and g_main_context_invoke runs inline on the main thread; both
// break the order callers rely on.
class MainQueue {
 public:
  MainQueue() {
    static GSourceFuncs funcs = {nullptr, nullptr, &MainQueue::dispatch, nullptr, nullptr, nullptr};
    source_ = g_source_new(&funcs, sizeof(Source));
    reinterpret_cast<Source*>(source_)->self = this;
    g_source_set_ready_time(source_, -1);
    g_source_set_priority(source_, G_PRIORITY_DEFAULT);
    g_source_attach(source_, nullptr);
  }
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;
  ~MainQueue() {
    g_source_destroy(source_);
    g_source_unref(source_);
  }

  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      items_.push_back(std::move(fn));
    }
    g_source_set_ready_time(source_, 0);  // thread-safe; wakes the context
  }

  void close() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(items_);
  }

  // Runs what is queued now (used while shutting down).
  void drain() { run_batch(); }

 private:
  struct Source {
    GSource base;
    MainQueue* self;
  };

  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    g_source_set_ready_time(source, -1);
    reinterpret_cast<Source*>(source)->self->run_batch();
    return G_SOURCE_CONTINUE;
  }

  void run_batch() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(items_);
    }
    for (auto& fn : batch) guarded(fn);
  }

  GSource* source_ = nullptr;
  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
  bool closed_ = false;
};

// --- the launcher badge -----------------------------------------------------------------

// Docks and panels read the badge from the "Update" signal of the launcher-entry interface,
// addressed to the application's desktop file. Emitting only queues the message on the
// connection, so any thread may set the badge without waiting (the dock badge is set while
// the session lock is held).
class LauncherEntry {
 public:
  void attach(GDBusConnection* bus) {
    std::lock_guard lock(mutex_);
    bus_.reset(bus != nullptr ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr);
  }
  void detach() {
    std::lock_guard lock(mutex_);
    bus_.reset();
  }

  bool update(std::optional<std::int64_t> count) {
    std::lock_guard lock(mutex_);
    count_ = count;
    return emit_locked();
  }

  // The launcher's own attention mark, which a taskbar shows while the window is hidden
  // (the urgency hint of an unmapped window reaches nobody).
  bool set_urgent(bool urgent) {
    std::lock_guard lock(mutex_);
    urgent_ = urgent;
    return emit_locked();
  }

 private:
  // Every signal carries the whole state: a launcher that starts later learns all of it from
  // the next one.
  bool emit_locked() {
    if (!bus_) return false;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count_.value_or(0)));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count_ ? TRUE : FALSE));
    g_variant_builder_add(&properties, "{sv}", "urgent", g_variant_new_boolean(urgent_ ? TRUE : FALSE));
    const std::string uri = launcher_entry_uri();
    GError* error = nullptr;
    const gboolean sent = g_dbus_connection_emit_signal(bus_.get(), nullptr, std::string(kLauncherEntryPath).c_str(),
                                                        std::string(kLauncherEntryInterface).c_str(), "Update",
                                                        g_variant_new("(sa{sv})", uri.c_str(), &properties), &error);
    g_clear_error(&error);
    return sent != FALSE;
  }

  std::optional<std::int64_t> count_;
  bool urgent_ = false;
  std::mutex mutex_;
  GPtr<GDBusConnection> bus_;
};

// --- scripts --------------------------------------------------------------------------

constexpr std::string_view kPageBridgeScript = R"JS(
(function () {
  if (window.__briselNative) return;
  var pending = new Map();
  var next = 1;
  document.addEventListener("brisel-native-reply", function (event) {
    var reply;
    try { reply = JSON.parse(event.detail); } catch (_) { return; }
    var waiter = pending.get(reply.id);
    if (!waiter) return;
    pending.delete(reply.id);
    if (reply.ok) waiter.resolve(reply.value === undefined ? null : reply.value);
    else waiter.reject(reply.error);
  });
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = next++;
      var text;
      try {
        text = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (_) {
        reject("malformed command message");
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      document.dispatchEvent(new CustomEvent("brisel-native-call", { detail: text }));
    });
  }
  Object.defineProperty(window, "__briselNative", {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false
  });
})();
)JS";

// Runs in the isolated world of the top frame only: the one place that can reach the
// native handler. Frames of other origins cannot dispatch events on this document.
constexpr std::string_view kIsolatedRelayScript = R"JS(
(function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.brisel;
  if (!handler) return;
  document.addEventListener("brisel-native-call", function (event) {
    var text = event.detail;
    if (typeof text !== "string") return;
    var id;
    try { id = JSON.parse(text).id; } catch (_) { return; }
    function answer(envelope) {
      envelope.id = id;
      document.dispatchEvent(new CustomEvent("brisel-native-reply", { detail: JSON.stringify(envelope) }));
    }
    handler.postMessage(text).then(function (reply) {
      var envelope;
      try { envelope = JSON.parse(reply); } catch (_) { envelope = { ok: false, error: "malformed command message" }; }
      answer(envelope);
    }, function (error) {
      answer({ ok: false, error: String((error && error.message) || error) });
    });
  });
})();
)JS";

std::string reply_envelope(const CommandAnswer& answer) {
  support::json::OrderedJson envelope;
  if (answer.ok) {
    envelope["ok"] = true;
    envelope["value"] = answer.value;
  } else {
    envelope["ok"] = false;
    envelope["error"] = answer.error;
  }
  if (auto text = support::json::dump(envelope)) return *text;
  return R"({"ok":false,"error":"malformed command message"})";
}

class GtkBackend;

// GDK's X11 calls, declared here: <gdk/gdkx.h> brings Xlib's macros (Always, None, ...),
// which clash with names in this file.
extern "C" {
GType gdk_x11_window_get_type();
void gdk_x11_window_set_user_time(GdkWindow* window, guint32 timestamp);
}

// --- a window with its web view -------------------------------------------------------

class GtkWin final : public Window, public std::enable_shared_from_this<GtkWin> {
 public:
  GtkWin(std::shared_ptr<MainQueue> queue, std::shared_ptr<LauncherEntry> launcher, GtkBackend& backend,
         WindowSpec spec)
      : queue_(std::move(queue)),
        launcher_(std::move(launcher)),
        backend_(backend),
        label_(spec.label),
        spec_(std::move(spec)) {}
  ~GtkWin() override {
    // The last reference may go on any thread; WebKit objects are let go on the main one.
    if (ucm_) {
      g_signal_handlers_disconnect_by_data(ucm_.get(), this);
      queue_->post([ucm = std::shared_ptr<WebKitUserContentManager>(ucm_.release(), GObjectUnref{})] {});
    }
  }

  // Main thread: builds the widgets. Separate from the constructor so signal handlers
  // can take weak references.
  void build(GtkApplication* application, WebKitWebContext* context, const std::vector<std::string>& init_scripts,
             WebKitWebView* related);

  [[nodiscard]] const std::string& label() const noexcept override { return label_; }
  void show() override {
    on_main([](GtkWin& w) {
      gtk_widget_show_all(w.window_);
      // Shown again over whatever covers it, still without the keyboard.
      if (!w.spec_.focus) {
        if (GdkWindow* surface = gtk_widget_get_window(w.window_)) gdk_window_raise(surface);
      }
    });
  }
  void hide() override {
    on_main([](GtkWin& w) { gtk_widget_hide(w.window_); });
  }
  void unminimize() override {
    on_main([](GtkWin& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
  }
  void set_focus() override {
    on_main([](GtkWin& w) {
      w.allow_keyboard();
      gtk_window_present(GTK_WINDOW(w.window_));
    });
  }
  void withhold_keyboard() override {
    on_main([](GtkWin& w) {
      if (!w.spec_.keyboard_after_press) return;
      w.keyboard_withheld_ = true;
      gtk_window_set_accept_focus(GTK_WINDOW(w.window_), FALSE);
    });
  }
  void center() override {
    on_main([](GtkWin& w) { w.center_now(); });
  }
  void close() override {
    on_main([](GtkWin& w) { gtk_widget_destroy(w.window_); });
  }
  bool set_urgent(bool urgent) override {
    on_main([urgent](GtkWin& w) { gtk_window_set_urgency_hint(GTK_WINDOW(w.window_), urgent ? TRUE : FALSE); });
    const bool launcher_told = launcher_->set_urgent(urgent);
    return launcher_told || is_visible();
  }
  [[nodiscard]] bool set_badge_count(std::optional<std::int64_t> count) override { return launcher_->update(count); }
  void evaluate_script(std::string script) override {
    on_main([script = std::move(script)](GtkWin& w) {
      webkit_web_view_evaluate_javascript(w.view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }
  void clear_browsing_data(std::function<void(bool)> cleared) override {
    on_main([cleared = std::move(cleared)](GtkWin& w) {
      WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(w.view_);
      auto* told = cleared ? new std::function<void(bool)>(cleared) : nullptr;
      webkit_website_data_manager_clear(data, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
                                        told != nullptr ? &GtkWin::on_data_cleared : nullptr, told);
    });
  }
  // The data manager's answer to clear_browsing_data, on the main loop; `data` is the caller's
  // function, owned here.
  static void on_data_cleared(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void(bool)>> cleared(static_cast<std::function<void(bool)>*>(data));
    GError* error = nullptr;
    const bool ok =
        webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error) != FALSE;
    g_clear_error(&error);
    guarded([&] { (*cleared)(ok); });
  }
  void load_html(std::string html) override {
    on_main([html = std::move(html)](GtkWin& w) { w.write_html(html); });
  }
  void load_url(std::string url) override {
    on_main([url = std::move(url)](GtkWin& w) { webkit_web_view_load_uri(w.view_, url.c_str()); });
  }
  void show_notice(std::string text) override {
    on_main([text = std::move(text)](GtkWin& w) {
      GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(w.window_), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                 GTK_MESSAGE_INFO, GTK_BUTTONS_CLOSE, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), w.spec_.title.c_str());
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(dialog);
    });
  }
  [[nodiscard]] std::string url() const override {
    std::lock_guard lock(mutex_);
    return url_;
  }
  [[nodiscard]] bool is_visible() const override {
    std::lock_guard lock(mutex_);
    return visible_;
  }

  [[nodiscard]] const std::string& web_process() const noexcept { return spec_.web_process; }
  // Main thread: the web view; null once the window is gone.
  [[nodiscard]] WebKitWebView* view() const noexcept { return view_; }

  // Main thread: the id WebKit's web process knows this view's page by; 0 once gone.
  [[nodiscard]] std::uint64_t page_id() const { return view_ != nullptr ? webkit_web_view_get_page_id(view_) : 0; }

  // Main thread: asks the navigation hook whether the top frame may load the URL, and
  // remembers the answer so the same navigation is not judged twice.
  bool judge_top_level(std::string_view uri);

  // Main thread: the address of the document now shown, and whether the application wrote
  // it, for a message that document sends. The view's address already names a load the
  // application started and that has not committed yet: the sender is still the document
  // that committed last. Only the origin is sure to be that document's: its own history
  // steps (pushState) change the path without a commit, and the view's address has them.
  [[nodiscard]] std::pair<std::string, bool> shown_document(std::string_view view_uri) const {
    if (committed_uri_.empty()) return {std::string(view_uri), written_};
    if (view_uri == committed_uri_) return {committed_uri_, committed_written_};
    const auto shown = support::parse_url(view_uri);
    const auto committed = support::parse_url(committed_uri_);
    if (shown && committed && shown->host && support::is_same_origin(*shown, *committed))
      return {std::string(view_uri), committed_written_};
    return {committed_uri_, committed_written_};
  }

  // Main thread: the widgets are going; no signal may reach this object any more.
  void detach() {
    if (ucm_) g_signal_handlers_disconnect_by_data(ucm_.get(), this);
    ucm_.reset();
    if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
    if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
    window_ = nullptr;
    view_ = nullptr;
  }

 private:
  template <class F>
  void on_main(F&& f) {
    queue_->post([weak = weak_from_this(), f = std::forward<F>(f)]() mutable {
      auto self = weak.lock();
      if (self && self->window_ != nullptr) f(*self);
    });
  }

  // A mapped window is moved to the middle of its monitor's work area; one not yet shown
  // is placed there when it is.
  void center_now() {
    GtkWindow* window = GTK_WINDOW(window_);
    GdkWindow* surface = gtk_widget_get_window(window_);
    if (surface == nullptr) {
      gtk_window_set_position(window, GTK_WIN_POS_CENTER);
      return;
    }
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, surface);
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  }

  void write_html(const std::string& html) {
    expect_written_ = true;
    writing_ = true;
    last_written_ = html;
    webkit_web_view_load_html(view_, html.c_str(), "about:blank");
  }

  void set_url(const char* uri) {
    std::lock_guard lock(mutex_);
    url_ = uri != nullptr ? uri : "";
  }

  // Signal handlers: C callbacks, nothing may escape them.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data);
  static gboolean on_key_while_withheld(GtkWidget*, GdkEventKey*, gpointer data);
  static gboolean on_pointer_press(GtkWidget*, GdkEventButton* event, gpointer data);
  static void on_realize_unasked(GtkWidget* widget, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static void on_active(GObject*, GParamSpec*, gpointer data);
  static void on_visible(GObject*, GParamSpec*, gpointer data);
  static void on_uri(GObject*, GParamSpec*, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);

  // Main thread: the window may take the keyboard from now on (an X11 input hint on).
  void allow_keyboard() {
    if (!keyboard_withheld_) return;
    keyboard_withheld_ = false;
    gtk_window_set_accept_focus(GTK_WINDOW(window_), TRUE);
  }

  bool allow_top_level(std::string_view uri);
  // The answer given for this navigation already, if it was judged.
  [[nodiscard]] std::optional<bool> judged(std::string_view uri) const;
  void new_window_request(const char* uri);

  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<LauncherEntry> launcher_;
  GtkBackend& backend_;
  const std::string label_;
  const WindowSpec spec_;

  GtkWidget* window_ = nullptr;  // owned by GTK; null once destroyed
  WebKitWebView* view_ = nullptr;
  GPtr<WebKitUserContentManager> ucm_;
  // Main thread: keys are dropped and the desktop may not focus the window, until a
  // pointer press inside it (keyboard_after_press).
  bool keyboard_withheld_ = false;
  bool expect_written_ = false;  // main thread
  bool written_ = false;         // main thread
  std::string last_written_;     // main thread: the document write_html wrote last
  // Main thread: a document the application writes is on its way in, until it commits.
  // Its guard question may come before or after the load's "started".
  bool writing_ = false;
  // Main thread: the latest top-level judgements, newest last, and whether the next
  // "finished" only closes a load that failed (it names no document that loaded).
  std::deque<std::pair<std::string, bool>> judged_;
  bool finished_is_stale_ = false;
  // Main thread: the document that committed last, which is the one a "finished" is about.
  // The view's address may already name the next load, which the application started and
  // which has loaded nothing yet.
  std::string committed_uri_;
  bool committed_written_ = false;

  mutable std::mutex mutex_;
  std::string url_;
  bool visible_ = false;
};

// --- the backend ----------------------------------------------------------------------

class GtkBackend final : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  explicit GtkBackend(GtkOptions options)
      : options_(std::move(options)),
        queue_(std::make_shared<MainQueue>()),
        launcher_(std::make_shared<LauncherEntry>()) {}
  ~GtkBackend() override {
    queue_->close();
    if (web_context_) g_signal_handlers_disconnect_by_data(web_context_.get(), this);
    release_web_processes();
    if (sleep_subscription_ != 0 && system_bus_)
      g_dbus_connection_signal_unsubscribe(system_bus_.get(), sleep_subscription_);
  }

  int run(const BackendOptions& options, BackendEvents& events, std::vector<std::string> args) override;
  void quit(int code) override {
    exit_code_.store(code);
    queue_->post([this] {
      if (application_) g_application_quit(G_APPLICATION(application_.get()));
    });
  }
  void post_main(std::function<void()> fn) override { queue_->post(std::move(fn)); }
  void prepare_web_process(std::string_view name) override {
    if (name.empty()) return;
    post_main([weak = weak_from_this(), name = std::string(name)] {
      auto self = weak.lock();
      if (self && self->ready_) self->keep_running(self->web_process(name));
    });
  }
  [[nodiscard]] bool on_main_thread() const override { return main_thread_.load() == std::this_thread::get_id(); }
  [[nodiscard]] std::expected<std::shared_ptr<Window>, PlatformError> create_window(WindowSpec spec) override;
  [[nodiscard]] std::expected<void, PlatformError> open_external(std::string_view target,
                                                                 OpenFinished finished) override {
    if (!options_.opener) return spawn_system_open(target, std::move(finished));
    auto started = options_.opener(target);
    if (started && finished) post_main([finished = std::move(finished)] { finished({}); });
    return started;
  }

  // For GtkWin, main thread only.
  [[nodiscard]] BackendEvents* events() const noexcept { return events_; }
  [[nodiscard]] std::optional<RenderingPolicy> rendering() const noexcept { return options_.rendering; }
  [[nodiscard]] std::optional<bool> smooth_scrolling() const noexcept { return options_.smooth_scrolling; }
  [[nodiscard]] GPtr<WebKitSettings> view_settings() const {
    GPtr<WebKitSettings> settings(webkit_settings_new());
    if (const auto policy = options_.rendering) {
      webkit_settings_set_hardware_acceleration_policy(settings.get(), *policy == RenderingPolicy::Always
                                                                           ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                           : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    if (const auto smooth = options_.smooth_scrolling)
      webkit_settings_set_enable_smooth_scrolling(settings.get(), *smooth ? TRUE : FALSE);
    return settings;
  }
  void window_destroyed(const std::string& label) {
    std::shared_ptr<GtkWin> gone;
    auto it = windows_.find(label);
    if (it != windows_.end()) {
      gone = std::move(it->second);
      windows_.erase(it);
    }
    if (events_) events_->on_window_destroyed(label);
  }

 private:
  static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data);
  static gboolean on_signal(gpointer data);
  static void on_quit_action(GSimpleAction*, GVariant*, gpointer data);
  static gboolean on_instance_connection(gint fd, GIOCondition, gpointer data);
  // Ctrl+Q in any window quits, in order, as in other GTK applications: on a desktop without
  // a status bar the window is the only place to quit from.
  void add_quit_action(GApplication* application);
  static void on_system_bus(GObject*, GAsyncResult* result, gpointer data);
  static void on_prepare_for_sleep(GDBusConnection*, const char*, const char*, const char*, const char*,
                                   GVariant* parameters, gpointer data);

  void request_exit() {
    RunEventControl control;
    if (events_) events_->on_run_event(RunEvent{ExitRequested{0}}, control);
    quit(0);
  }
  // The web context of windows of one WindowSpec::web_process name, in memory only, and the
  // hidden view whose blank page keeps its web process running: a window's view, related to
  // it, runs in that process at once instead of starting one (hundreds of milliseconds), and
  // never waits on the main page's process. Map nodes stay put: signals hold their address.
  struct WebProcess {
    GtkBackend* backend = nullptr;
    GPtr<WebKitWebContext> context;
    WebKitWebView* keeper = nullptr;  // a full reference
    bool running = false;             // its process was asked for and has not died since
    gint64 started_at = 0;            // monotonic, microseconds
    int early_deaths = 0;             // in a row, each within kShortLived of its start
    guint restart_source = 0;
  };
  void apply_context_settings(WebKitWebContext* context) const;
  void ensure_web_context();
  void start_navigation_guard();
  void attach_navigation_guard(WebKitWebContext* context);
  WebProcess& web_process(const std::string& name);
  void keep_running(WebProcess& process);
  void release_web_processes();
  static void on_keeper_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
  static gboolean on_keeper_restart(gpointer data);
  static void on_initialize_web_extensions(WebKitWebContext* context, gpointer data);
  bool judge_top_level(std::uint64_t page_id, std::string_view url);

  GtkOptions options_;
  BackendOptions backend_options_;
  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<LauncherEntry> launcher_;
  std::atomic<std::thread::id> main_thread_{};
  std::atomic<int> exit_code_{0};
  BackendEvents* events_ = nullptr;  // main thread, while running
  GPtr<GtkApplication> application_;
  GPtr<WebKitWebContext> web_context_;
  std::map<std::string, WebProcess, std::less<>> web_processes_;  // main thread
  std::unique_ptr<NavigationGuardHost> guard_host_;
  std::string guard_dir_;
  GPtr<GDBusConnection> system_bus_;
  guint sleep_subscription_ = 0;
  GCancellable* bus_cancel_ = nullptr;
  bool ready_ = false;
  // Held while this copy runs without a session bus: later launches find it through it.
  std::optional<InstanceLock> instance_;
  guint instance_watch_ = 0;
  std::map<std::string, std::shared_ptr<GtkWin>, std::less<>> windows_;  // main thread
};

// --- GtkWin ----------------------------------------------------------------------------

void GtkWin::build(GtkApplication* application, WebKitWebContext* context, const std::vector<std::string>& init_scripts,
                   WebKitWebView* related) {
  ucm_.reset(webkit_user_content_manager_new());
  for (const auto& source : init_scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_.get(), script);
    webkit_user_script_unref(script);
  }
  WebKitUserScript* bridge =
      webkit_user_script_new(std::string(kPageBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm_.get(), bridge);
  webkit_user_script_unref(bridge);
  const std::string world(kBridgeWorld);
  WebKitUserScript* relay =
      webkit_user_script_new_for_world(std::string(kIsolatedRelayScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm_.get(), relay);
  webkit_user_script_unref(relay);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      ucm_.get(), std::string(kBridgeHandler).c_str(), world.c_str());
  const std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandler);
  g_signal_connect(ucm_.get(), signal.c_str(), G_CALLBACK(&GtkWin::on_message), this);

  GPtr<WebKitSettings> settings = backend_.view_settings();
  // A related view runs in the other view's web process, with its own content manager (so
  // the native side still knows which view calls).
  view_ = related != nullptr
              ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm_.get(), "related-view",
                                             related, "settings", settings.get(), nullptr))
              : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm_.get(), "web-context",
                                             context, "settings", settings.get(), nullptr));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWin::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkWin::on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWin::on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkWin::on_load_failed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(&GtkWin::on_uri), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkWin::on_web_process_terminated), this);

  window_ = gtk_application_window_new(application);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, spec_.title.c_str());
  gtk_window_set_default_size(window, spec_.width, spec_.height);
  if (spec_.min_width || spec_.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = spec_.min_width.value_or(0);
    geometry.min_height = spec_.min_height.value_or(0);
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, spec_.resizable ? TRUE : FALSE);
  // A window that cannot be resized takes its content's size request, not its default size.
  if (!spec_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), spec_.width, spec_.height);
  gtk_window_set_decorated(window, spec_.decorations ? TRUE : FALSE);
  if (spec_.all_workspaces) gtk_window_stick(window);
  gtk_window_set_keep_above(window, spec_.always_on_top ? TRUE : FALSE);
  if (!spec_.focus) {
    // A window that comes up by itself (a ringing call) must not take the keyboard from what
    // the user is typing into: not focused when mapped, and on X11 a user time of 0, which
    // tells the window manager that no user action asked for it.
    gtk_window_set_focus_on_map(window, FALSE);
    g_signal_connect(window_, "realize", G_CALLBACK(&GtkWin::on_realize_unasked), nullptr);
  }
  if (spec_.keyboard_after_press) {
    // The input hint alone keeps a window manager's focus hand-off away (and GDK ignores
    // its WM_TAKE_FOCUS); without a window manager the X server gives the keys to the window
    // under the pointer, so what reaches the window is dropped here too.
    keyboard_withheld_ = true;
    gtk_window_set_accept_focus(window, FALSE);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkWin::on_key_while_withheld), this);
    g_signal_connect(window_, "key-release-event", G_CALLBACK(&GtkWin::on_key_while_withheld), this);
    // Ahead of the web view's own handler, which takes the press for the page.
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkWin::on_pointer_press), this);
  }
  if (spec_.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWin::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWin::on_destroy), this);
  // Before the web view sees the key: the window's own handler runs ahead of focus delivery.
  if (spec_.escape_closes) g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkWin::on_key_press), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(&GtkWin::on_active), this);
  g_signal_connect(window_, "notify::visible", G_CALLBACK(&GtkWin::on_visible), this);

  if (spec_.html) {
    write_html(*spec_.html);
  } else if (!spec_.url.empty()) {
    webkit_web_view_load_uri(view_, spec_.url.c_str());
  }
  if (spec_.visible) {
    gtk_widget_show_all(window_);
    if (spec_.focus) gtk_window_present(window);
  }
}

gboolean GtkWin::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  bool prevented = false;
  guarded([&] {
    RunEventControl control;
    if (auto* events = self->backend_.events()) events->on_run_event(RunEvent{CloseRequested{self->label_}}, control);
    prevented = control.prevented();
  });
  return prevented ? TRUE : FALSE;
}

void GtkWin::on_realize_unasked(GtkWidget* widget, gpointer) {
  GdkWindow* surface = gtk_widget_get_window(widget);
  if (surface != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(surface, gdk_x11_window_get_type()))
    gdk_x11_window_set_user_time(surface, 0);
}

gboolean GtkWin::on_key_while_withheld(GtkWidget*, GdkEventKey*, gpointer data) {
  return static_cast<GtkWin*>(data)->keyboard_withheld_ ? TRUE : FALSE;
}

gboolean GtkWin::on_pointer_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  if (!self->keyboard_withheld_) return FALSE;
  guarded([&] {
    // The person moved to the window: it takes the keyboard, asked for with the press's time.
    self->allow_keyboard();
    gtk_window_present_with_time(GTK_WINDOW(self->window_), event->time);
  });
  return FALSE;
}

gboolean GtkWin::on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  if (on_delete(widget, nullptr, data) == FALSE) gtk_widget_destroy(widget);
  return TRUE;
}

void GtkWin::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  guarded([&] {
    {
      std::lock_guard lock(self->mutex_);
      self->visible_ = false;
    }
    self->detach();
    self->backend_.window_destroyed(self->label_);  // may release the last reference
  });
}

void GtkWin::on_active(GObject* object, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  guarded([&] {
    const bool active = gtk_window_is_active(GTK_WINDOW(object)) != FALSE;
    RunEventControl control;
    if (auto* events = self->backend_.events())
      events->on_run_event(RunEvent{FocusChanged{self->label_, active}}, control);
  });
}

void GtkWin::on_visible(GObject* object, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  std::lock_guard lock(self->mutex_);
  self->visible_ = gtk_widget_get_visible(GTK_WIDGET(object)) != FALSE;
}

void GtkWin::on_uri(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  if (self->view_ != nullptr) self->set_url(webkit_web_view_get_uri(self->view_));
}

void GtkWin::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  guarded([&] {
    const char* uri = webkit_web_view_get_uri(view);
    self->set_url(uri);
    if (event == WEBKIT_LOAD_STARTED) {
      // Only the document the application wrote counts as its own page.
      self->written_ = std::exchange(self->expect_written_, false);
      self->finished_is_stale_ = false;
    }
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) self->writing_ = false;
    // A failed load still ends with "finished", for the page that is still shown: that page
    // did not load again.
    if (event == WEBKIT_LOAD_FINISHED && std::exchange(self->finished_is_stale_, false)) return;
    // A page-initiated navigation shows its address only once committed (WebKit guards
    // against spoofed addresses), so "started" is reported there, with the new URL.
    if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
    if (event == WEBKIT_LOAD_COMMITTED) {
      self->committed_uri_ = uri != nullptr ? uri : "";
      self->committed_written_ = self->written_;
    }
    auto* events = self->backend_.events();
    if (!events) return;
    // A load the application starts while the shown document is still loading stops that
    // one, whose "finished" then comes with the new address in the view: it is reported for
    // the document it closes, not as the new page having loaded.
    const PageLoadPhase phase = event == WEBKIT_LOAD_COMMITTED ? PageLoadPhase::Started : PageLoadPhase::Finished;
    events->on_page_load(
        PageLoad{self->label_, phase, self->committed_uri_, LoadFailure::None, self->committed_written_});
  });
}

// Network failures of the top-level document go to the application, which shows a page of
// its own (returning TRUE keeps the engine's raw error text out of the window). Loads that
// were cancelled or refused by policy, and errors of other kinds, stay with the engine.
std::optional<LoadFailure> network_failure(const GError* error) {
  if (error == nullptr) return std::nullopt;
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    if (error->code == WEBKIT_NETWORK_ERROR_FAILED || error->code == WEBKIT_NETWORK_ERROR_TRANSPORT)
      return LoadFailure::Network;
    return std::nullopt;
  }
  if (error->domain == G_RESOLVER_ERROR) return LoadFailure::HostNotFound;
  if (error->domain == G_TLS_ERROR) return LoadFailure::Network;
  if (error->domain != G_IO_ERROR) return std::nullopt;
  switch (error->code) {
    case G_IO_ERROR_CANCELLED:
      return std::nullopt;
    case G_IO_ERROR_CONNECTION_REFUSED:
      return LoadFailure::ConnectionRefused;
    case G_IO_ERROR_HOST_NOT_FOUND:
      return LoadFailure::HostNotFound;
    case G_IO_ERROR_TIMED_OUT:
      return LoadFailure::TimedOut;
    default:
      return LoadFailure::Network;
  }
}

// Only the top frame's loads fail here. One that fails before it committed may be one the
// guard stopped, one WebKit would not show (a scheme it cannot load, a top-level data:
// URL) or one whose host could not be reached: each is judged unless it was already, so a
// link the engine cannot load still reaches the system, and a refused one shows nothing.
// TRUE keeps the engine's own error page out of the window.
gboolean GtkWin::on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  bool handled = false;
  guarded([&] {
    self->writing_ = false;
    const std::string_view failed = uri != nullptr ? uri : "";
    const bool before_commit = event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED;
    if (before_commit) {
      self->finished_is_stale_ = true;
      const auto answer = self->judged(failed);
      if (!(answer ? *answer : self->judge_top_level(failed))) {
        handled = true;
        return;
      }
    }
    const auto failure = network_failure(error);
    auto* events = self->backend_.events();
    if (!failure || !events) return;
    self->finished_is_stale_ = true;
    handled = true;
    events->on_page_load(PageLoad{self->label_, PageLoadPhase::Failed, std::string(failed), *failure});
  });
  return handled ? TRUE : FALSE;
}

bool GtkWin::allow_top_level(std::string_view uri) {
  const auto parsed = support::parse_url(uri);
  if (!parsed) return false;
  return spec_.on_navigation ? spec_.on_navigation(*parsed) : true;
}

bool GtkWin::judge_top_level(std::string_view uri) {
  // The document the application writes is no navigation of the page.
  const bool allowed = (writing_ && uri == "about:blank") || allow_top_level(uri);
  judged_.emplace_back(std::string(uri), allowed);
  if (judged_.size() > 8) judged_.pop_front();
  return allowed;
}

std::optional<bool> GtkWin::judged(std::string_view uri) const {
  // WebKit may report the same navigation with or without its fragment.
  const auto without_fragment = [](std::string_view u) { return u.substr(0, u.find('#')); };
  for (auto it = judged_.rbegin(); it != judged_.rend(); ++it)
    if (without_fragment(it->first) == without_fragment(uri)) return it->second;
  return std::nullopt;
}

void GtkWin::new_window_request(const char* uri) {
  const auto parsed = support::parse_url(uri != nullptr ? uri : "");
  if (parsed && spec_.on_new_window) spec_.on_new_window(*parsed);
}

// A navigation action does not say which frame it targets, so every one is let through
// here: the guard module in the web process puts each top-level navigation to the
// navigation hook before its request leaves, and stops the refused ones; a frame's own
// navigations never reach the hook. Without the module, a top-level document is judged
// when its response arrives (its request has then been sent), and a scheme the engine
// cannot load when the load fails.
gboolean GtkWin::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  bool use = false;
  guarded([&] {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
        use = true;
        break;
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        self->new_window_request(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        use = false;
        break;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
          use = true;
          break;
        }
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        const std::string_view text = uri != nullptr ? uri : "";
        const auto answer = self->judged(text);
        use = answer ? *answer : self->judge_top_level(text);
        break;
      }
      default:
        use = false;
    }
  });
  if (use) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// The application runs for days with its window mostly hidden: a page whose renderer died
// would otherwise stay blank until restart. A document the application wrote is written
// again (WebKit's reload brings nothing back for it), still as the application's own.
void GtkWin::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  if (reason != WEBKIT_WEB_PROCESS_CRASHED && reason != WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) return;
  guarded([&] {
    if (self->written_ && !self->last_written_.empty()) {
      const std::string page = self->last_written_;
      self->write_html(page);
      return;
    }
    webkit_web_view_reload(view);
  });
}

GtkWidget* GtkWin::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  guarded([&] { self->new_window_request(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))); });
  return nullptr;  // no window, ever
}

gboolean GtkWin::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  auto* raw_reply = webkit_script_message_reply_ref(reply);
  auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  std::weak_ptr<MainQueue> queue = self->queue_;
  // Answers on the main thread, whichever thread the handler answers from.
  Reply answer([queue, raw_reply, context](CommandAnswer a) {
    auto send = [raw_reply, context, text = reply_envelope(a)] {
      JSCValue* result = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(raw_reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(raw_reply);
      g_object_unref(context);
    };
    if (auto q = queue.lock()) q->post(std::move(send));
  });
  guarded([&] {
    std::string message;
    if (jsc_value_is_string(value)) {
      GString_ text(jsc_value_to_string(value));
      if (text) message = text.get();
    }
    auto* events = self->backend_.events();
    if (!events || self->view_ == nullptr) {
      answer.reject(kCommandNotAllowed);
      return;
    }
    const char* uri = webkit_web_view_get_uri(self->view_);
    const auto [page, written] = self->shown_document(uri != nullptr ? uri : "");
    events->on_page_message(self->label_, page, written, message, answer);
  });
  return TRUE;
}

// --- GtkBackend ------------------------------------------------------------------------

void GtkBackend::ensure_web_context() {
  if (web_context_) return;
  if (options_.web_data_dir) {
    const std::string data = (*options_.web_data_dir / "data").string();
    const std::string cache = (*options_.web_data_dir / "cache").string();
    GPtr<WebKitWebsiteDataManager> manager(
        WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                                                 "base-cache-directory", cache.c_str(), nullptr)));
    // Cookies are kept in memory unless given a file: the web session would not survive a restart.
    const std::string cookies = (*options_.web_data_dir / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager.get()),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    web_context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
  } else {
    web_context_.reset(WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default())));
  }
  apply_context_settings(web_context_.get());
  start_navigation_guard();
  attach_navigation_guard(web_context_.get());
}

void GtkBackend::apply_context_settings(WebKitWebContext* context) const {
  // Deprecated in WebKitGTK 2.50 but still honoured there; measured by bench/run --candidates.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (options_.gtk_scrollbars) webkit_web_context_set_use_system_appearance_for_scrollbars(context, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// A web process that died within this time of its start is started again later each time
// it does so in a row (one that cannot start must not be started over and over), from 1 s
// up to about a minute.
constexpr gint64 kShortLived = 60 * G_USEC_PER_SEC;
constexpr int kLongestRestartShift = 6;

GtkBackend::WebProcess& GtkBackend::web_process(const std::string& name) {
  auto [it, made] = web_processes_.try_emplace(name);
  WebProcess& process = it->second;
  if (!made) return process;
  process.backend = this;
  ensure_web_context();  // the navigation guard's host
  // Its pages are the application's own and keep nothing: no data on disk, and the smallest
  // caches.
  process.context.reset(webkit_web_context_new_ephemeral());
  webkit_web_context_set_cache_model(process.context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  apply_context_settings(process.context.get());
  attach_navigation_guard(process.context.get());
  GPtr<WebKitSettings> settings = view_settings();
  process.keeper = WEBKIT_WEB_VIEW(g_object_ref_sink(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", process.context.get(), "settings", settings.get(), nullptr)));
  g_signal_connect(process.keeper, "web-process-terminated", G_CALLBACK(&GtkBackend::on_keeper_terminated), &process);
  return process;
}

// WebKit starts a view's web process with its first load, and again with the first load
// after the process died.
void GtkBackend::keep_running(WebProcess& process) {
  if (process.restart_source != 0) {
    g_source_remove(process.restart_source);
    process.restart_source = 0;
  }
  if (process.running) return;
  process.running = true;
  process.started_at = g_get_monotonic_time();
  webkit_web_view_load_html(process.keeper, "", "about:blank");
}

void GtkBackend::on_keeper_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* process = static_cast<WebProcess*>(data);
  guarded([&] {
    process->running = false;
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || process->restart_source != 0) return;
    const bool short_lived = g_get_monotonic_time() - process->started_at < kShortLived;
    process->early_deaths = short_lived ? process->early_deaths + 1 : 0;
    const guint delay = 1000U << std::min(process->early_deaths, kLongestRestartShift);
    process->restart_source = g_timeout_add(delay, &GtkBackend::on_keeper_restart, process);
  });
}

gboolean GtkBackend::on_keeper_restart(gpointer data) {
  auto* process = static_cast<WebProcess*>(data);
  process->restart_source = 0;
  guarded([&] { process->backend->keep_running(*process); });
  return G_SOURCE_REMOVE;
}

void GtkBackend::release_web_processes() {
  for (auto& [name, process] : web_processes_) {
    if (process.restart_source != 0) g_source_remove(process.restart_source);
    process.restart_source = 0;
    if (process.keeper != nullptr) {
      g_signal_handlers_disconnect_by_data(process.keeper, &process);
      g_object_unref(process.keeper);
      process.keeper = nullptr;
    }
    if (process.context) g_signal_handlers_disconnect_by_data(process.context.get(), this);
  }
  web_processes_.clear();
}

namespace {

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

// Web processes start later, each asking for its modules: the module's folder and the
// host's address are handed over then. Without the module nothing is lost but the guard.
void GtkBackend::start_navigation_guard() {
  std::optional<std::filesystem::path> dir = options_.web_extension_dir;
  if (!dir) {
    if (auto exe = executable_dir()) dir = *exe / std::string(navigation_guard::kFolderName);
  }
  std::error_code ec;
  if (!dir || !std::filesystem::is_directory(*dir, ec)) return;
  // The web engine hands the folder to its web processes as UTF-8 text, so from a folder
  // whose path is not, it cannot load the module (and GLib complains at every start).
  if (g_utf8_validate(dir->c_str(), -1, nullptr) == FALSE) {
    std::fprintf(stderr,
                 "brisel-work: the navigation guard cannot be loaded from %s, whose path is not UTF-8; install Brisel "
                 "Work in a folder whose path is UTF-8\n",
                 dir->c_str());
    return;
  }
  guard_host_ = NavigationGuardHost::start(
      [this](std::uint64_t page_id, std::string_view url) { return judge_top_level(page_id, url); });
  if (!guard_host_) return;
  guard_dir_ = dir->string();
}

void GtkBackend::attach_navigation_guard(WebKitWebContext* context) {
  if (guard_host_)
    g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(&GtkBackend::on_initialize_web_extensions),
                     this);
}

void GtkBackend::on_initialize_web_extensions(WebKitWebContext* context, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  if (!self->guard_host_) return;
  webkit_web_context_set_web_extensions_directory(context, self->guard_dir_.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new_string(self->guard_host_->address().c_str()));
}

// A page the application has no window for gets nothing loaded.
bool GtkBackend::judge_top_level(std::uint64_t page_id, std::string_view url) {
  for (const auto& [label, window] : windows_)
    if (window->page_id() == page_id) return window->judge_top_level(url);
  return false;
}

std::expected<std::shared_ptr<Window>, PlatformError> GtkBackend::create_window(WindowSpec spec) {
  if (!on_main_thread() || !application_) return std::unexpected(PlatformError{"not on the main thread"});
  ensure_web_context();
  auto window = std::make_shared<GtkWin>(queue_, launcher_, *this, std::move(spec));
  windows_[window->label()] = window;
  WebKitWebContext* context = web_context_.get();
  WebKitWebView* related = nullptr;
  if (!window->web_process().empty()) {
    // Started now if nobody asked for it beforehand, or it died: this window waits for it once.
    WebProcess& process = web_process(window->web_process());
    keep_running(process);
    context = process.context.get();
    related = process.keeper;
  }
  window->build(application_.get(), context, backend_options_.init_scripts, related);
  return window;
}

int GtkBackend::on_command_line(GApplication* application, GApplicationCommandLine* command_line, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  int status = 0;
  guarded([&] {
    std::vector<std::string> args;
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    g_strfreev(argv);
    const char* cwd = g_application_command_line_get_cwd(command_line);
    if (!self->events_) return;
    if (self->ready_) {
      self->events_->on_second_launch(std::move(args), cwd != nullptr ? cwd : "");
      return;
    }
    self->ready_ = true;
    // The windows' class is the desktop entry's StartupWMClass, not the executable's name
    // (which differs between a build, an install and a test). Set once GTK has started, which
    // sets its own from the program's name.
    gdk_set_program_class(std::string(kWindowClass).c_str());
    // Nothing but quit() ends this copy: windows may all be hidden.
    g_application_hold(application);
    self->add_quit_action(application);
    if (self->instance_)
      self->instance_watch_ = g_unix_fd_add(self->instance_->listen_fd(), G_IO_IN, &GtkBackend::on_instance_connection, self);
    self->launcher_->attach(g_application_get_dbus_connection(application));
    auto ready = self->events_->on_ready(std::move(args));
    if (!ready) {
      std::fprintf(stderr, "%s\n", ready.error().c_str());
      self->exit_code_.store(1);
      status = 1;
      g_application_quit(application);
    }
  });
  return status;
}

void GtkBackend::on_quit_action(GSimpleAction*, GVariant*, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  guarded([&] { self->request_exit(); });
}

void GtkBackend::add_quit_action(GApplication* application) {
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(&GtkBackend::on_quit_action), this);
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(quit));
  g_object_unref(quit);
  const char* const accels[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(GTK_APPLICATION(application), "app.quit", accels);
}

gboolean GtkBackend::on_instance_connection(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  guarded([&] {
    while (auto peer = self->instance_->accept_peer()) {
      // A launch writes its whole message as soon as it has connected.
      auto message = read_hand_over(*peer, std::chrono::seconds(1));
      if (!message || !self->events_) {
        answer_hand_over(*peer, 1);
        continue;
      }
      self->events_->on_second_launch(std::move(message->args), std::move(message->cwd));
      answer_hand_over(*peer, 0);
    }
  });
  return G_SOURCE_CONTINUE;
}

gboolean GtkBackend::on_signal(gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  guarded([&] { self->request_exit(); });
  return G_SOURCE_CONTINUE;
}

void GtkBackend::on_system_bus(GObject*, GAsyncResult* result, gpointer data) {
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (bus == nullptr) return;  // no system bus: no resume events, and that is fine
  auto* self = static_cast<GtkBackend*>(data);
  self->system_bus_.reset(bus);
  self->sleep_subscription_ = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &GtkBackend::on_prepare_for_sleep, self, nullptr);
}

void GtkBackend::on_prepare_for_sleep(GDBusConnection*, const char*, const char*, const char*, const char*,
                                      GVariant* parameters, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean going_to_sleep = TRUE;
  g_variant_get(parameters, "(b)", &going_to_sleep);
  if (going_to_sleep) return;
  guarded([&] {
    RunEventControl control;
    if (self->events_) self->events_->on_run_event(RunEvent{Resumed{}}, control);
  });
}

int GtkBackend::run(const BackendOptions& options, BackendEvents& events, std::vector<std::string> args) {
  main_thread_.store(std::this_thread::get_id());
  backend_options_ = options;
  events_ = &events;
  const std::string id = g_application_id_is_valid(options.application_id.c_str()) ? options.application_id
                                                                                   : std::string("com.brisellabs.work");
  // Without a session bus GApplication runs every launch as a copy of its own: a lock in the
  // data folder takes its place, and a later launch only hands its arguments over.
  if (options.instance_dir && !session_bus_reachable()) {
    gchar* cwd = g_get_current_dir();
    HandOver mine{args, cwd != nullptr ? cwd : ""};
    g_free(cwd);
    auto claimed = InstanceClaim::claim(*options.instance_dir, mine);
    if (!claimed) {
      std::fprintf(stderr, "brisel-work: no session bus, and no lock to run alone: %s\n", claimed.error().c_str());
    } else if (claimed->handed_over) {
      events_ = nullptr;
      return *claimed->handed_over;
    } else {
      instance_ = std::move(claimed->lock);
    }
  }
  application_.reset(gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
  g_signal_connect(application_.get(), "command-line", G_CALLBACK(&GtkBackend::on_command_line), this);

  std::vector<guint> signal_sources;
  if (options_.handle_signals) {
    signal_sources.push_back(g_unix_signal_add(SIGINT, &GtkBackend::on_signal, this));
    signal_sources.push_back(g_unix_signal_add(SIGTERM, &GtkBackend::on_signal, this));
  }
  if (options_.watch_sleep) {
    bus_cancel_ = g_cancellable_new();
    g_bus_get(G_BUS_TYPE_SYSTEM, bus_cancel_, &GtkBackend::on_system_bus, this);
  }

  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(application_.get()), static_cast<int>(args.size()), argv.data());
  const bool primary = ready_;

  // Tear down on the main thread, while the GTK objects are still valid.
  for (guint source : signal_sources) g_source_remove(source);
  if (bus_cancel_) {
    g_cancellable_cancel(bus_cancel_);
    g_object_unref(bus_cancel_);
    bus_cancel_ = nullptr;
  }
  if (sleep_subscription_ != 0 && system_bus_)
    g_dbus_connection_signal_unsubscribe(system_bus_.get(), sleep_subscription_);
  sleep_subscription_ = 0;
  launcher_->detach();
  if (instance_watch_ != 0) g_source_remove(instance_watch_);
  instance_watch_ = 0;
  instance_.reset();
  auto windows = windows_;
  for (auto& [label, window] : windows) window->close();
  queue_->drain();
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  queue_->close();
  events_ = nullptr;
  windows_.clear();
  if (web_context_) g_signal_handlers_disconnect_by_data(web_context_.get(), this);
  release_web_processes();
  guard_host_.reset();
  application_.reset();
  // A second copy that handed its arguments over ends with the running copy's answer.
  return primary ? exit_code_.load() : status;
}

}  // namespace

std::shared_ptr<Backend> make_backend(GtkOptions options) {
  return std::make_shared<GtkBackend>(std::move(options));
}

namespace {
// Runs on the main loop when the opener ends; `data` is the caller's OpenFinished, if any.
void reap_child(GPid pid, gint wait_status, gpointer data) {
  g_spawn_close_pid(pid);
  auto* finished = static_cast<OpenFinished*>(data);
  if (finished == nullptr || !*finished) return;
  GError* error = nullptr;
  std::expected<void, PlatformError> ended;
  if (g_spawn_check_wait_status(wait_status, &error) == FALSE) {
    ended = std::unexpected(PlatformError{error != nullptr ? error->message : "the opener failed"});
    g_clear_error(&error);
  }
  guarded([&] { (*finished)(std::move(ended)); });
}

void drop_finished(gpointer data) {
  delete static_cast<OpenFinished*>(data);
}

constexpr const char* kGdkGl = "GDK_GL";
constexpr const char* kOverlayScrolling = "GTK_OVERLAY_SCROLLING";
// Set once, before any other thread runs; read-only afterwards.
bool gdk_gl_set_here = false;
bool overlay_scrolling_set_here = false;

}  // namespace

void prepare_process_rendering(const RenderingChoice& choice) {
  // What the user started the program with, before this sets anything of its own.
  keep_start_environment();
  if (choice.classic_scrollbars && g_getenv(kOverlayScrolling) == nullptr)
    overlay_scrolling_set_here = g_setenv(kOverlayScrolling, "0", FALSE) != FALSE;
  if (choice.policy != RenderingPolicy::Never || g_getenv(kGdkGl) != nullptr) return;
  gdk_gl_set_here = g_setenv(kGdkGl, "disable", FALSE) != FALSE;
}

std::expected<void, PlatformError> spawn_system_open(std::string_view target, OpenFinished finished) {
  if (target.empty() || target.front() == '-') return std::unexpected(PlatformError{"refused target"});
  std::string opener = "xdg-open";
  std::string arg(target);
  char* argv[] = {opener.data(), arg.data(), nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  // Said outright rather than left to GLib's default: the opener and whatever it starts
  // must never read the application's input (a terminal it was started from, or a pipe).
  const auto flags =
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDIN_FROM_DEV_NULL |
                               G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  std::unique_ptr<gchar*, decltype(&g_strfreev)> environment(nullptr, &g_strfreev);
  if (gdk_gl_set_here || overlay_scrolling_set_here) {
    environment.reset(g_get_environ());
    if (gdk_gl_set_here) environment.reset(g_environ_unsetenv(environment.release(), kGdkGl));
    if (overlay_scrolling_set_here) environment.reset(g_environ_unsetenv(environment.release(), kOverlayScrolling));
  }
  if (!g_spawn_async(nullptr, argv, environment.get(), flags, nullptr, nullptr, &pid, &error)) {
    PlatformError failure{error != nullptr ? error->message : "spawn failed"};
    g_clear_error(&error);
    return std::unexpected(std::move(failure));
  }
  g_child_watch_add_full(G_PRIORITY_DEFAULT, pid, &reap_child,
                         finished ? new OpenFinished(std::move(finished)) : nullptr, &drop_finished);
  return {};
}

bool session_bus_reachable() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  if (bus == nullptr) return false;
  g_object_unref(bus);
  return true;
}

std::string launcher_entry_uri() {
  return "application://" + std::string(kDesktopEntryName);
}

std::string_view page_bridge_script() {
  return kPageBridgeScript;
}
std::string_view isolated_relay_script() {
  return kIsolatedRelayScript;
}

}  // namespace brisel::platform::gtk
