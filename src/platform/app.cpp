/*
 * Builds the application object and runs it from first setup to teardown. The builder gathers
 * settings, build() copies them into a shared core, and run() hands that core to the backend as
 * the receiver of its events. From then on the backend calls in with readiness, page messages,
 * window and exit events, and the core passes them to the configured handlers behind an exception
 * guard. Handles given to application code forward to the same core, which shares services by
 * type, windows by label and the task runtime. When the backend's run returns, windows go first,
 * then services, then the runtime.
 */
#include "platform/app.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "config/app_context.hpp"
#include "core/diagnostics.hpp"
#include "core/user_folders.hpp"
#include "platform/runtime.hpp"
#include "support/guarded.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace brisel::platform {

// Filled by the builder's setters and copied into the core by build(), so changing the builder
// later does not alter an application already built. An empty handler switches its feature off,
// except that without an admission function config::command_admitted decides. An unset folder
// means the default one.
struct AppBuilder::Settings {
  std::string application_id{config::kBundleIdentifier};
  std::vector<Plugin> plugins;
  SecondLaunchHandler second_launch;
  std::vector<std::string> deep_link_schemes;
  CommandHandler command_handler;
  PageLoadHandler page_load_handler;
  SetupHook setup;
  CommandAdmission admission;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> state_dir;
  // One thread runs every task: their work is short hops between awaits (the network, the
  // keyring and blocking calls have threads of their own), and the branches of a task's
  // `||` and `&&` share cancellation state that is not safe across threads; on two
  // threads it was corrupted under load.
  std::size_t task_threads = 1;
  std::size_t blocking_threads = 2;
};

// State, windows and deep link handlers each have their own mutex, and no method here takes a
// second one while holding the first, so there is no lock order to respect. Keep it that way when
// adding methods.
class AppCore final : public BackendEvents, public std::enable_shared_from_this<AppCore> {
 public:
  // The runtime reads its thread counts from settings_, not from the parameter, which has already
  // been moved from. This relies on settings_ being declared before runtime_, because members are
  // initialised in declaration order.
  AppCore(AppBuilder::Settings settings, std::shared_ptr<Backend> backend,
          std::optional<std::filesystem::path> data_dir, std::optional<std::filesystem::path> state_dir)
      : settings_(std::move(settings)),
        backend_(std::move(backend)),
        data_dir_(std::move(data_dir)),
        state_dir_(std::move(state_dir)),
        runtime_(std::make_unique<Runtime>(
            RuntimeOptions{.task_threads = settings_.task_threads, .blocking_threads = settings_.blocking_threads})) {}

  // Separate from the constructor because weak_from_this() is empty until a shared_ptr owns the
  // object. The sink holds a weak pointer: the core owns the runtime, so a strong one stored there
  // would keep both alive forever. Only the task's name is recorded; the failure text is left out.
  void install_failure_sink() {
    std::weak_ptr<AppCore> weak = weak_from_this();
    runtime_->set_failure_sink([weak](std::string_view task, std::string_view /*what*/) {
      if (auto core = weak.lock())
        diagnostics::record_app(AppHandle(core), "runtime.task_failed", DiagnosticFields().with("task", task));
    });
  }

  // Needs a shared_ptr that still owns the core; shared_from_this() throws otherwise, so this
  // cannot be used from the constructor or destructor.
  [[nodiscard]] AppHandle handle() { return AppHandle(shared_from_this()); }

  // --- state -------------------------------------------------------------------------
  std::shared_ptr<void> find_state(std::type_index type) const {
    std::shared_lock lock(state_mutex_);
    auto it = state_.find(type);
    // The caller gets shared ownership, so an instance it holds survives shutdown() emptying the
    // map.
    return it == state_.end() ? nullptr : it->second;
  }
  bool add_state(std::type_index type, std::shared_ptr<void> instance) {
    // Null is refused because find_state() answers null for a type that is not there.
    if (!instance) return false;
    std::unique_lock lock(state_mutex_);
    if (shut_down_) return false;
    // The first instance of a type stays: adding a second one under the same key changes nothing
    // and returns false.
    return state_.emplace(type, std::move(instance)).second;
  }

  // --- windows -----------------------------------------------------------------------
  std::shared_ptr<Window> window(std::string_view label) const {
    std::lock_guard lock(windows_mutex_);
    // The map's transparent std::less<> lets the string_view be looked up without building a
    // std::string.
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  std::vector<std::string> window_labels() const {
    std::lock_guard lock(windows_mutex_);
    std::vector<std::string> labels;
    // The map is ordered, so labels come out sorted, not in the order the windows were made.
    for (const auto& [label, w] : windows_) labels.push_back(label);
    return labels;
  }
  // Windows are added only here and only on the main thread, so no other thread can take the label
  // between the check and the insertion. The mutex is not held during create_window(), because it
  // is not recursive and a callback from the backend that looks up or removes a window would
  // deadlock.
  std::expected<std::shared_ptr<Window>, PlatformError> build_window(WindowSpec spec) {
    if (!backend_->on_main_thread()) return std::unexpected(PlatformError{"windows are built on the main thread"});
    if (window(spec.label)) return std::unexpected(PlatformError{"a window with this label exists"});
    // Copied first, since spec is moved into the backend on the next line and the label is still
    // needed as the map key.
    const std::string label = spec.label;
    auto built = backend_->create_window(std::move(spec));
    if (!built) return built;
    std::lock_guard lock(windows_mutex_);
    if (shut_down_) return std::unexpected(PlatformError{"the application has ended"});
    windows_.emplace(label, *built);
    return built;
  }

  // --- main thread, runtime ----------------------------------------------------------
  void post_main(std::function<void()> fn) { backend_->post_main(std::move(fn)); }
  bool on_main_thread() const { return backend_->on_main_thread(); }
  Runtime& runtime() { return *runtime_; }
  const std::optional<std::filesystem::path>& data_dir() const { return data_dir_; }
  const std::optional<std::filesystem::path>& state_dir() const { return state_dir_; }
  Backend& backend() { return *backend_; }

  void add_deep_link_handler(DeepLinkHandler handler) {
    std::lock_guard lock(links_mutex_);
    deep_link_handlers_.push_back(std::move(handler));
  }

  // Can be called from any thread: the restart flag is atomic, and the rest runs as a posted job
  // because exiting_ belongs to the main thread. The weak pointer keeps a queued job from
  // prolonging the core's life.
  void request_exit(int code, bool restart) {
    // Set before the job is posted and even if an exit is already under way. With exit(3) followed
    // by restart(), the second job returns early, the code stays 3, and restart_requested() still
    // answers true.
    if (restart) restart_.store(true);
    std::weak_ptr<AppCore> weak = weak_from_this();
    post_main([weak, code] {
      auto core = weak.lock();
      if (!core || core->exiting_) return;
      // Set before the handler and quit() run, so an ExitRequested that the backend reports in
      // turn is dropped by on_run_event() and the handler hears of the exit once.
      core->exiting_ = true;
      RunEventControl control;
      core->deliver_run_event(RunEvent{ExitRequested{code}}, control);
      // Quits whatever the handler wrote into control, which is local to this job.
      core->backend_->quit(code);
    });
  }

  [[nodiscard]] bool restart_requested() const { return restart_.load(); }

  // The handler is stored before the backend starts, since events arrive while backend_->run() is
  // still on the stack. That call blocks until the application ends; its status is returned only
  // after shutdown() has released everything.
  int run(RunEventHandler on_event, std::vector<std::string> args) {
    run_event_handler_ = std::move(on_event);
    BackendOptions options;
    options.application_id = settings_.application_id;
    // The instance folder is passed on only when there is a handler to receive a second launch. It
    // stays empty if the data folder could not be prepared.
    if (settings_.second_launch) options.instance_dir = data_dir_;
    for (const auto& plugin : settings_.plugins)
      for (const auto& script : plugin.init_scripts) options.init_scripts.push_back(script);
    const int status = backend_->run(options, *this, std::move(args));
    shutdown();
    return status;
  }

  // Windows and services are swapped into locals under their locks and destroyed after the locks
  // are released, so a destructor that calls back into the core does not deadlock and finds the
  // maps already empty.
  void shutdown() {
    std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
    std::unordered_map<std::type_index, std::shared_ptr<void>> state;
    {
      std::lock_guard lock(windows_mutex_);
      windows.swap(windows_);
    }
    {
      std::unique_lock lock(state_mutex_);
      // Set in the same locked section as the swap, so add_state() cannot slip a service into the
      // emptied map, where the clearing below would miss it.
      shut_down_ = true;
      state.swap(state_);
    }
    {
      std::lock_guard lock(links_mutex_);
      deep_link_handlers_.clear();
    }
    // Cleared before the windows are released, so events caused by their destruction no longer
    // reach application code.
    run_event_handler_ = nullptr;
    windows.clear();
    // Services may own timers and sockets of the runtime: release them while its
    // io_context still exists (its threads already stopped), then destroy it.
    runtime_->halt();
    state.clear();
    runtime_->stop();
  }

  // --- BackendEvents -----------------------------------------------------------------
  std::expected<void, std::string> on_ready(std::vector<std::string> args) override {
    AppHandle app = handle();
    // Plugins are set up in the order they were registered, before the application's own hook. The
    // first failure is returned at once, and neither the remaining plugins nor that hook run.
    // Entries without a setup function, such as those added by single_instance(), are skipped.
    for (const auto& plugin : settings_.plugins) {
      if (!plugin.setup) continue;
      if (auto done = call_setup(plugin.setup, app); !done)
        return std::unexpected("plugin " + plugin.name + ": " + done.error());
    }
    if (settings_.setup) {
      if (auto done = call_setup(settings_.setup, app); !done) return done;
    }
    // Links this launch was started with reach the subscribers after setup has run.
    std::vector<std::string> links = scheme_links(args);
    if (!links.empty()) {
      std::weak_ptr<AppCore> weak = weak_from_this();
      post_main([weak, links = std::move(links)]() mutable {
        if (auto core = weak.lock()) core->deliver_deep_links(std::move(links));
      });
    }
    return {};
  }

  void on_second_launch(std::vector<std::string> args, std::string cwd) override {
    if (!settings_.second_launch) return;
    guarded([&] { settings_.second_launch(handle(), std::move(args), std::move(cwd)); });
  }

  // Exit events pass once, whether they start here or in request_exit(), which share exiting_.
  // Other events are always forwarded, with the backend's own control object so that the handler's
  // answer gets back to it.
  void on_run_event(const RunEvent& event, RunEventControl& control) override {
    if (std::holds_alternative<ExitRequested>(event)) {
      if (exiting_) return;
      exiting_ = true;
    }
    deliver_run_event(event, control);
  }

  void on_page_load(const PageLoad& load) override {
    if (!settings_.page_load_handler) return;
    guarded([&] { settings_.page_load_handler(handle(), load); });
  }

  // Checks run in a fixed order: message shape, admission, then the handler. A command that is not
  // admitted gets kCommandNotAllowed whether or not it exists, so a refused page cannot probe for
  // command names.
  void on_page_message(std::string_view window_label, std::string_view page_url, bool written_by_app,
                       std::string_view message, Reply reply) override {
    auto parsed = support::json::parse_strict(message, "page command");
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
      reply.reject(kCommandBadMessage);
      return;
    }
    CommandCall call;
    call.command = (*parsed)["cmd"].get<std::string>();
    call.args = parsed->contains("args") ? (*parsed)["args"] : support::json::Json::object();
    // A missing "args" and an explicit null both become an empty object, so {"cmd":"x"} and
    // {"cmd":"x","args":null} look the same to the handler.
    if (call.args.is_null()) call.args = support::json::Json::object();
    call.window_label = std::string(window_label);
    call.page_url = std::string(page_url);

    // Built from the strings in call, so it must be used before call is moved into the handler
    // below.
    const config::CallingPage page{call.window_label, call.page_url, written_by_app};
    const bool admitted =
        settings_.admission ? settings_.admission(call.command, page) : config::command_admitted(call.command, page);
    if (!admitted) {
      reply.reject(kCommandNotAllowed);
      return;
    }
    if (!settings_.command_handler) {
      reply.reject(kCommandNotFound);
      return;
    }
    // Starts false and is set only by the handler's return value, so a handler that throws ends in
    // kCommandNotFound, just like one that returns false.
    bool taken = false;
    guarded([&] { taken = settings_.command_handler(handle(), std::move(call), reply); });
    if (!taken) reply.reject(kCommandNotFound);
  }

  void on_window_destroyed(std::string_view label) override {
    // Declared before the lock so that it is destroyed after it: the window's last reference may
    // go here, and its destructor must not run with windows_mutex_ held.
    std::shared_ptr<Window> gone;
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    gone = std::move(it->second);
    windows_.erase(it);
  }

 private:
  // Handlers are application code running inside C callbacks: nothing may escape.
  template <class F>
  static void guarded(F&& f) noexcept {
    support::guarded("brisel-app handler", std::forward<F>(f));
  }

  // Unlike guarded(), this turns an exception into an error value, because on_ready() has to
  // report the failure to the backend and stop the start.
  static std::expected<void, std::string> call_setup(const SetupHook& hook, const AppHandle& app) {
    try {
      return hook(app);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("setup failed"));
    }
  }

  void deliver_run_event(const RunEvent& event, RunEventControl& control) {
    if (!run_event_handler_) return;
    guarded([&] { run_event_handler_(handle(), event, control); });
  }

  // Arguments of a registered scheme, with the scheme written in lower case as a URL
  // serialiser would.
  std::vector<std::string> scheme_links(const std::vector<std::string>& args) const {
    std::vector<std::string> links;
    // Starts at 1 because args[0] is the program itself. Arguments that do not parse as a URL are
    // passed over.
    for (std::size_t i = 1; i < args.size(); ++i) {
      const auto parsed = support::parse_url(args[i]);
      if (!parsed) continue;
      for (const auto& scheme : settings_.deep_link_schemes) {
        // An exact comparison with the parsed, lower-case scheme, so schemes must be registered in
        // lower case.
        if (parsed->scheme != scheme) continue;
        links.push_back(parsed->scheme + args[i].substr(parsed->scheme.size()));
      }
    }
    return links;
  }

  void deliver_deep_links(std::vector<std::string> links) {
    std::vector<DeepLinkHandler> handlers;
    {
      std::lock_guard lock(links_mutex_);
      // Handlers are called from a copy, outside the lock, so one of them may register another
      // without deadlocking. The new one does not get these links, and links delivered while
      // nobody is subscribed are not kept.
      handlers = deep_link_handlers_;
    }
    for (const auto& h : handlers) guarded([&] { h(handle(), links); });
  }

  AppBuilder::Settings settings_;
  std::shared_ptr<Backend> backend_;
  std::optional<std::filesystem::path> data_dir_;
  std::optional<std::filesystem::path> state_dir_;
  // Declared before state_, so it is destroyed after it: services that are still there when the
  // core dies without shutdown() are released while the runtime object exists.
  std::unique_ptr<Runtime> runtime_;

  mutable std::shared_mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  bool shut_down_ = false;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;

  std::mutex links_mutex_;
  std::vector<DeepLinkHandler> deep_link_handlers_;

  RunEventHandler run_event_handler_;  // main thread only
  bool exiting_ = false;               // main thread only
  std::atomic<bool> restart_{false};
};

// --- AppHandle -----------------------------------------------------------------------

std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
  // A handle may have no core. These methods then answer null, empty or false, or do nothing,
  // while build_window() and open_external() return an error.
  return core_ ? core_->find_state(type) : nullptr;
}
bool AppHandle::add_state(std::type_index type, std::shared_ptr<void> instance) const {
  return core_ && core_->add_state(type, std::move(instance));
}
std::shared_ptr<Window> AppHandle::window(std::string_view label) const {
  return core_ ? core_->window(label) : nullptr;
}
std::vector<std::string> AppHandle::window_labels() const { return core_ ? core_->window_labels() : std::vector<std::string>{}; }
std::expected<std::shared_ptr<Window>, PlatformError> AppHandle::build_window(WindowSpec spec) const {
  if (!core_) return std::unexpected(PlatformError{"no application"});
  return core_->build_window(std::move(spec));
}
void AppHandle::prepare_web_process(std::string_view name) const {
  if (core_) core_->backend().prepare_web_process(name);
}
void AppHandle::post_main(std::function<void()> fn) const {
  if (core_) core_->post_main(std::move(fn));
}
bool AppHandle::on_main_thread() const { return core_ && core_->on_main_thread(); }
void AppHandle::spawn(asio::awaitable<void> task, std::string name) const {
  // Without a core the task is destroyed without having run, because an awaitable does not start
  // until it is spawned.
  if (core_) core_->runtime().spawn(std::move(task), std::move(name));
}
asio::any_io_executor AppHandle::executor() const {
  // An empty any_io_executor throws when work is submitted to it, so callers that may hold an
  // empty handle must test the result first.
  return core_ ? core_->runtime().executor() : asio::any_io_executor();
}
std::shared_ptr<asio::thread_pool> AppHandle::blocking_pool() const {
  return core_ ? core_->runtime().blocking_pool_ptr() : nullptr;
}
std::shared_ptr<asio::thread_pool> AppHandle::dbus_pool() const {
  return core_ ? core_->runtime().dbus_pool_ptr() : nullptr;
}
void AppHandle::on_halt(std::function<void()> hook) const {
  if (core_) core_->runtime().on_halt(std::move(hook));
}
std::optional<std::filesystem::path> AppHandle::data_dir() const {
  return core_ ? core_->data_dir() : std::nullopt;
}
std::optional<std::filesystem::path> AppHandle::state_dir() const {
  return core_ ? core_->state_dir() : std::nullopt;
}
std::expected<void, PlatformError> AppHandle::open_external(std::string_view target, OpenFinished finished) const {
  if (!core_) return std::unexpected(PlatformError{"no application"});
  return core_->backend().open_external(target, std::move(finished));
}
void AppHandle::on_deep_links(DeepLinkHandler handler) const {
  if (core_) core_->add_deep_link_handler(std::move(handler));
}
void AppHandle::exit(int code) const {
  if (core_) core_->request_exit(code, false);
}
void AppHandle::restart() const {
  // Ends the application with code 0 and marks the restart. Nothing here launches a new process:
  // whoever called App::run() must check restart_requested() after it returns.
  if (core_) core_->request_exit(0, true);
}

// --- App -----------------------------------------------------------------------------

App::~App() = default;

int App::run(RunEventHandler on_event, std::vector<std::string> args) {
  return core_->run(std::move(on_event), std::move(args));
}
bool App::restart_requested() const { return core_->restart_requested(); }

// --- AppBuilder ----------------------------------------------------------------------

AppBuilder::AppBuilder() : settings_(std::make_shared<Settings>()) {}

AppBuilder& AppBuilder::application_id(std::string id) {
  settings_->application_id = std::move(id);
  return *this;
}
AppBuilder& AppBuilder::single_instance(SecondLaunchHandler handler) {
  settings_->second_launch = std::move(handler);
  // This entry carries only a name, so that plugin_names() lists the feature; the work is done
  // through second_launch in run() and on_second_launch().
  settings_->plugins.push_back(Plugin{"single-instance", {}, {}});
  return *this;
}
AppBuilder& AppBuilder::plugin(Plugin plugin) {
  settings_->plugins.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::deep_link_receiver(std::vector<std::string> schemes) {
  // Replaces the schemes of an earlier call, whereas the plugin entry below is appended on each
  // call.
  settings_->deep_link_schemes = std::move(schemes);
  settings_->plugins.push_back(Plugin{"deep-link", {}, {}});
  return *this;
}
AppBuilder& AppBuilder::on_page_command(CommandHandler handler) {
  settings_->command_handler = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::on_page_load(PageLoadHandler handler) {
  settings_->page_load_handler = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  settings_->setup = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::command_admission(CommandAdmission admission) {
  settings_->admission = std::move(admission);
  return *this;
}
AppBuilder& AppBuilder::data_dir(std::filesystem::path dir) {
  settings_->data_dir = std::move(dir);
  return *this;
}
AppBuilder& AppBuilder::state_dir(std::filesystem::path dir) {
  settings_->state_dir = std::move(dir);
  return *this;
}
// Raising tasks above 1 gives up the protection described at Settings::task_threads, where
// branches of one task share cancellation state that is not safe across threads.
AppBuilder& AppBuilder::runtime_threads(std::size_t tasks, std::size_t blocking) {
  settings_->task_threads = tasks;
  settings_->blocking_threads = blocking;
  return *this;
}

std::vector<std::string> AppBuilder::plugin_names() const {
  std::vector<std::string> names;
  for (const auto& p : settings_->plugins) names.push_back(p.name);
  return names;
}

std::expected<App, PlatformError> AppBuilder::build(std::shared_ptr<Backend> backend) {
  if (!backend) return std::unexpected(PlatformError{"no backend"});
  // A folder that cannot be named or created does not fail the build: the core gets none, and
  // callers of data_dir() and state_dir() must handle that.
  auto data = private_dir(settings_->data_dir ? settings_->data_dir : default_data_dir());
  auto state = private_dir(settings_->state_dir ? settings_->state_dir : default_state_dir());
  try {
    auto core = std::make_shared<AppCore>(*settings_, std::move(backend), std::move(data), std::move(state));
    // Must follow make_shared, which is what makes weak_from_this() usable.
    core->install_failure_sink();
    return App(std::move(core));
  } catch (const std::exception& e) {
    return std::unexpected(PlatformError{e.what()});
  }
}

namespace {

// $NAME when it is an absolute path, else $HOME/`fallback`, then the application's folder.
std::optional<std::filesystem::path> xdg_folder(const char* name, const char* fallback) {
  std::filesystem::path base;
  const char* xdg = std::getenv(name);
  // An unset, empty or relative value falls through to HOME, which must be absolute as well. With
  // XDG_DATA_HOME unset and HOME=/home/u, the base is /home/u/.local/share.
  if (xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') return std::nullopt;
    base = std::filesystem::path(home) / fallback;
  }
  return base / config::kBundleIdentifier;
}

}  // namespace

std::optional<std::filesystem::path> private_dir(std::optional<std::filesystem::path> dir) {
  if (!dir) return std::nullopt;
  // A true result from make_folders() means failure. The is_directory() check after it makes sure
  // the path really is a folder before its mode is changed.
  if (user_folders::make_folders(*dir)) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_directory(*dir, ec)) return std::nullopt;
  // At every start, not only when created here: a folder that something else made, or an
  // older version left open, would show the web view's cookies and the logs to other users.
  // A folder that is not ours to change is used as it is.
  std::filesystem::permissions(*dir, std::filesystem::perms::owner_all, ec);
  return dir;
}

std::optional<std::filesystem::path> default_data_dir() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> default_state_dir() { return xdg_folder("XDG_STATE_HOME", ".local/state"); }

}  // namespace brisel::platform
