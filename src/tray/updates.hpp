// Updates from the status-bar menu: the "update" item checks on a first click and, when a
// newer version exists, becomes an install item that remembers it; a second click
// downloads, verifies and installs that update and restarts the application. Every outcome
// is told with one plain notification and recorded.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/app.hpp"
#include "updater/install.hpp"

namespace brisel::tray {

// The menu's "update" item as this flow drives it. Called on the main thread only; a
// failing change is the item's own affair (the flow ignores it).
class UpdateMenuItem {
 public:
  virtual ~UpdateMenuItem() = default;
  virtual void set_text(std::string_view text) = 0;
  virtual void set_enabled(bool enabled) = 0;
};

// The version a check found and an install click will install; empty at start.
struct TrayUpdateAction {
  std::optional<std::string> version;
};

// The pending version behind a short lock, shared by the menu handler and the two tasks,
// and whether a check or an install runs now.
class UpdateActionCell {
 public:
  [[nodiscard]] TrayUpdateAction get() const {
    std::lock_guard lock(mutex_);
    return action_;
  }
  void set(TrayUpdateAction action) {
    std::lock_guard lock(mutex_);
    action_ = std::move(action);
  }
  // False while a task runs: the item's disabled state is only what the menu shows, and a
  // host may deliver a click it no longer should.
  [[nodiscard]] bool begin_task() {
    std::lock_guard lock(mutex_);
    return !std::exchange(busy_, true);
  }
  void end_task() {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }

 private:
  mutable std::mutex mutex_;
  TrayUpdateAction action_;
  bool busy_ = false;
};

// The two tray handles this flow uses (the menu keeps them with its other handles).
struct UpdateHandles {
  std::shared_ptr<UpdateMenuItem> item;
  std::shared_ptr<UpdateActionCell> cell;
};

// Managed optionally: how long the installed notification stays before the restart.
struct UpdateTimings {
  std::chrono::milliseconds restart_delay{750};
};

namespace update_texts {
inline constexpr std::string_view kCheck = "Check for Updates...";
inline constexpr std::string_view kChecking = "Checking for Updates...";
[[nodiscard]] std::string install(std::string_view version);     // "Install Update 0.2.0..."
[[nodiscard]] std::string installing(std::string_view version);  // "Installing 0.2.0..."
}  // namespace update_texts

// The click on "update"; main thread. Without the item and cell it does nothing.
void run_update_action(const platform::AppHandle& app, const UpdateHandles& handles);

// Stores the pending version, then posts the item's new text and enabled flag to the main
// thread (text first). An enabled item ends the running task: the next click may start one.
void set_update_item(const platform::AppHandle& app, const UpdateHandles& handles, std::optional<std::string> pending,
                     std::string text, bool enabled);

// The trial of a version just installed, decided before anything that can fail at start (see
// updater::begin_launch): run() decides it first thing; a program assembled otherwise
// decides it with this, for the install its updater uses, before any window.
[[nodiscard]] updater::LaunchTrial begin_update_trial(const platform::AppHandle& app);

// Whether this launch is to start what `current` names in its place, at once.
[[nodiscard]] bool leaves_for_current(const updater::LaunchTrial& trial);

// Once the diagnostics and the notifier are managed: records how this launch found its
// trial, and tells the user once (recording "updater.rolled_back") when a version was
// rolled back since the last launch.
void settle_update_at_launch(const platform::AppHandle& app, const updater::LaunchTrial& trial);

// Once the main window is built and shown and start-up is under way: a launch that began a
// trial keeps its lock, and the trial ends when the event loop is still running `hold`
// later with the main window shown, or at an orderly quit before that after it was shown.
void watch_first_start(const platform::AppHandle& app, const updater::LaunchTrial& trial,
                       std::chrono::milliseconds hold);

// The application is ending in order (the run event ExitRequested with status 0), or the
// hold has passed: a first start that got this far with its main window shown got through.
void update_first_start_reached(const platform::AppHandle& app);

// The main window is on screen (the user closes or focuses it): it was shown, even when it
// is hidden by the time the trial is judged.
void note_main_window_shown(const platform::AppHandle& app);

// The task bodies that run_update_action spawns.
[[nodiscard]] boost::asio::awaitable<void> check_for_update(platform::AppHandle app, UpdateHandles handles);
[[nodiscard]] boost::asio::awaitable<void> install_update(platform::AppHandle app, UpdateHandles handles);

}  // namespace brisel::tray
