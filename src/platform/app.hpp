// The application framework: a builder that assembles plugins, hooks and a backend into
// an application, and the handle through which everything else reaches it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config/command_access.hpp"
#include "platform/backend.hpp"
#include "platform/events.hpp"
#include "platform/window.hpp"

namespace brisel::platform {

namespace asio = boost::asio;

class AppCore;
class AppHandle;

using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;
using SecondLaunchHandler = std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;
using DeepLinkHandler = std::function<void(const AppHandle&, std::vector<std::string> urls)>;
// True when the handler took the call (and answers it, now or later); false for a name it
// does not know, which the framework then answers with kCommandNotFound.
using CommandHandler = std::function<bool(const AppHandle&, CommandCall call, Reply reply)>;
using PageLoadHandler = std::function<void(const AppHandle&, const PageLoad&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&, RunEventControl&)>;
using CommandAdmission = std::function<bool(std::string_view command, const config::CallingPage& page)>;

// A named part of the application: scripts for every web view and an optional setup step,
// run in registration order before the application's setup hook.
struct Plugin {
  std::string name;
  std::vector<std::string> init_scripts;
  SetupHook setup;
};

// Cheap to copy and usable from any thread. A default-constructed handle, or one whose
// application has ended, finds nothing and does nothing.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // The instance managed for T, or null when none is.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(std::type_index(typeid(T))));
  }
  // The first instance managed for a type stays; false when one was there already.
  template <class T>
  bool manage(std::shared_ptr<T> instance) const {
    return add_state(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(instance)));
  }

  [[nodiscard]] std::shared_ptr<Window> window(std::string_view label) const;
  [[nodiscard]] std::vector<std::string> window_labels() const;
  // Main thread only; a label that is taken is an error.
  [[nodiscard]] std::expected<std::shared_ptr<Window>, PlatformError> build_window(WindowSpec spec) const;

  // Starts the web process of windows of this WindowSpec::web_process name before one is
  // built (Backend::prepare_web_process); from any thread.
  void prepare_web_process(std::string_view name) const;

  // FIFO onto the main thread.
  void post_main(std::function<void()> fn) const;
  [[nodiscard]] bool on_main_thread() const;

  // Detached task on the async runtime; an escaping exception is recorded as
  // "runtime.task_failed" and never ends the process.
  void spawn(asio::awaitable<void> task, std::string name = "task") const;
  [[nodiscard]] asio::any_io_executor executor() const;
  // Null for a handle without an application. The general pool takes short blocking work
  // (files); the D-Bus pool takes the keyring and other D-Bus calls, which may wait on a peer.
  [[nodiscard]] std::shared_ptr<asio::thread_pool> blocking_pool() const;
  [[nodiscard]] std::shared_ptr<asio::thread_pool> dbus_pool() const;
  // Run when the application ends, before the runtime's threads are joined: cancels one
  // service's work in flight (HTTP transfers, keyring calls) so that quitting is quick.
  void on_halt(std::function<void()> hook) const;

  // $XDG_DATA_HOME/com.brisellabs.work (made 0700 at every start); none when it cannot be
  // resolved.
  [[nodiscard]] std::optional<std::filesystem::path> data_dir() const;
  // $XDG_STATE_HOME/com.brisellabs.work (created on start, 0700): the diagnostics log, which
  // a user may hand to support, apart from the web view's data.
  [[nodiscard]] std::optional<std::filesystem::path> state_dir() const;

  // The system "open": started, never awaited; the child is reaped. `finished` hears on the
  // main thread how it ended (Backend::open_external).
  [[nodiscard]] std::expected<void, PlatformError> open_external(std::string_view target,
                                                                 OpenFinished finished = {}) const;

  // Links of the application's URL scheme that the system handed to this launch.
  void on_deep_links(DeepLinkHandler handler) const;

  // Ask the event loop to end: the run-event handler sees ExitRequested first.
  void exit(int code = 0) const;
  // As exit(0), and the process starts itself again once the loop has ended.
  void restart() const;

  [[nodiscard]] bool valid() const noexcept { return core_ != nullptr; }
  [[nodiscard]] const std::shared_ptr<AppCore>& core() const noexcept { return core_; }

 private:
  [[nodiscard]] std::shared_ptr<void> find_state(std::type_index type) const;
  bool add_state(std::type_index type, std::shared_ptr<void> instance) const;

  std::shared_ptr<AppCore> core_;
};

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  App(App&&) noexcept = default;
  App& operator=(App&&) noexcept = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  [[nodiscard]] AppHandle handle() const { return AppHandle(core_); }

  // Runs the event loop on the calling thread until it ends; the result is the exit status.
  // Afterwards every window, managed service and task is released.
  [[nodiscard]] int run(RunEventHandler on_event, std::vector<std::string> args);

  [[nodiscard]] bool restart_requested() const;

 private:
  std::shared_ptr<AppCore> core_;
};

class AppBuilder {
 public:
  AppBuilder();

  AppBuilder& application_id(std::string id);
  AppBuilder& single_instance(SecondLaunchHandler handler);
  AppBuilder& plugin(Plugin plugin);
  AppBuilder& deep_link_receiver(std::vector<std::string> schemes);
  AppBuilder& on_page_command(CommandHandler handler);
  AppBuilder& on_page_load(PageLoadHandler handler);
  AppBuilder& setup(SetupHook hook);
  // Defaults: config::command_admitted, the XDG data and state folders, 1 task and 2 blocking threads
  // (and 2 for D-Bus calls).
  AppBuilder& command_admission(CommandAdmission admission);
  AppBuilder& data_dir(std::filesystem::path dir);
  AppBuilder& state_dir(std::filesystem::path dir);
  AppBuilder& runtime_threads(std::size_t tasks, std::size_t blocking);

  // Plugin names in registration order (the single-instance guard and the deep-link
  // receiver appear where they were registered).
  [[nodiscard]] std::vector<std::string> plugin_names() const;

  [[nodiscard]] std::expected<App, PlatformError> build(std::shared_ptr<Backend> backend);

  struct Settings;

 private:
  std::shared_ptr<Settings> settings_;
};

// The per-user data folder: $XDG_DATA_HOME (else ~/.local/share) / com.brisellabs.work.
[[nodiscard]] std::optional<std::filesystem::path> default_data_dir();
// The per-user state folder: $XDG_STATE_HOME (else ~/.local/state) / com.brisellabs.work.
[[nodiscard]] std::optional<std::filesystem::path> default_state_dir();

// Creates the folder with its parents and makes it the user's alone (0700), whoever made it;
// none when it is not, or cannot become, a folder.
[[nodiscard]] std::optional<std::filesystem::path> private_dir(std::optional<std::filesystem::path> dir);

}  // namespace brisel::platform
