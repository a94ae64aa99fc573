#include "tray/updates.hpp"

#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/diagnostics.hpp"
#include "tray/notices.hpp"
#include "config/app_context.hpp"
#include "platform/restart.hpp"
#include "updater/app_updater.hpp"

namespace brisel::tray {

namespace asio = boost::asio;

namespace update_texts {
std::string install(std::string_view version) {
  return "Install Update " + std::string(version) + "...";
}
std::string installing(std::string_view version) {
  return "Installing " + std::string(version) + "...";
}
}  // namespace update_texts

namespace {

// A manifest that is there but damaged: trying again soon changes nothing, so the person is
// not sent to look at their network.
constexpr std::string_view kUnreadableBody = "The update information could not be read. You can keep using this version.";
constexpr std::string_view kUnreadableInstallBody =
    "The update information could not be read. The current version is unchanged.";

void back_to_idle(const platform::AppHandle& app, const UpdateHandles& handles) {
  set_update_item(app, handles, std::nullopt, std::string(update_texts::kCheck), true);
}

// The end of a task that leaves the item idle: item, notification, then the event.
void end_idle(const platform::AppHandle& app, const UpdateHandles& handles, std::string_view title,
              std::string_view body, std::optional<std::string_view> event) {
  back_to_idle(app, handles);
  notify_user(app, title, body);
  if (event) diagnostics::record_app(app, *event);
}

// What stands in the way of installing here, said once and plainly: trying again would
// change nothing. None for a failure that may pass.
std::optional<std::string_view> blocked_body(updater::UpdateFailure kind) {
  switch (kind) {
    case updater::UpdateFailure::ReadOnly:
      return "This installation cannot be changed from your account: ask your administrator or use your package "
             "manager to update it.";
    case updater::UpdateFailure::UnusableCurrent:
      return "This installation's files were changed by hand, so it cannot update itself: install the new version "
             "from its release archive.";
    case updater::UpdateFailure::Disabled:
      return "This copy of Brisel Work is updated by the package manager it was installed with.";
    default:
      return std::nullopt;
  }
}

std::string_view blocked_reason(updater::UpdateFailure kind) {
  switch (kind) {
    case updater::UpdateFailure::ReadOnly:
      return "read_only";
    case updater::UpdateFailure::UnusableCurrent:
      return "current_not_a_link";
    case updater::UpdateFailure::Disabled:
      return "disabled";
    default:
      return "other";
  }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  if (delay <= std::chrono::milliseconds::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

namespace {

// Managed while this launch is a version's first start, until its mark; holds the trial's
// lock, so a later launch knows this one is still running.
struct FirstStartPending {
  std::atomic<bool> pending{true};
  // The main window was seen on screen: a version whose window never appears has not
  // started, however long its loop runs or however orderly it quits.
  std::atomic<bool> window_shown{false};
  std::shared_ptr<updater::TrialLock> lock;
};

// The install folder and the running version: the updater's when one is managed (tests
// give theirs), else the compiled-in ones.
std::optional<std::pair<updater::Layout, std::string>> install_view(const platform::AppHandle& app) {
  if (auto managed = app.state<updater::Updater>()) return std::pair{managed->layout(), managed->options().running_version};
  auto dir = updater::install_root(app);
  if (!dir) return std::nullopt;
  return std::pair{updater::Layout{*dir}, std::string(config::kAppVersion)};
}

}  // namespace

updater::LaunchTrial begin_update_trial(const platform::AppHandle& app) {
  const auto view = install_view(app);
  if (!view) return {};
  auto trial = updater::begin_launch(view->first, view->second);
  if (leaves_for_current(trial)) platform::restart_into_installed(updater::installed_program(view->first));
  return trial;
}

bool leaves_for_current(const updater::LaunchTrial& trial) {
  return trial.outcome == updater::TrialAtLaunch::RolledBack || trial.outcome == updater::TrialAtLaunch::Moved;
}

void settle_update_at_launch(const platform::AppHandle& app, const updater::LaunchTrial& trial) {
  const auto view = install_view(app);
  if (!view) return;
  const auto& [layout, running] = *view;
  if (trial.outcome == updater::TrialAtLaunch::Started)
    diagnostics::record_app(app, "updater.first_start_begun", DiagnosticFields{}.with("version", running));
  if (const auto gone = updater::take_rollback_note(layout)) {
    notify_user(app, "Update rolled back",
                "Brisel Work " + *gone + " could not start, so the previous version was restored.");
    diagnostics::record_app(app, "updater.rolled_back", DiagnosticFields{}.with("version", *gone));
  }
}

namespace {

asio::awaitable<void> hold_first_start(platform::AppHandle app, std::chrono::milliseconds hold) {
  co_await sleep_for(hold);
  // Reached only when the event loop still runs: a loop that hangs or has died never takes it.
  app.post_main([app] { update_first_start_reached(app); });
}

}  // namespace

void watch_first_start(const platform::AppHandle& app, const updater::LaunchTrial& trial,
                       std::chrono::milliseconds hold) {
  if (trial.outcome != updater::TrialAtLaunch::Started) return;
  auto pending = std::make_shared<FirstStartPending>();
  pending->lock = trial.lock;
  if (!app.manage(std::move(pending))) return;
  app.spawn(hold_first_start(app, hold), "update.first_start");
}

void note_main_window_shown(const platform::AppHandle& app) {
  if (auto pending = app.state<FirstStartPending>()) pending->window_shown = true;
}

void update_first_start_reached(const platform::AppHandle& app) {
  auto pending = app.state<FirstStartPending>();
  if (!pending) return;
  if (const auto main = app.window(config::kMainWindowLabel); main && main->is_visible()) pending->window_shown = true;
  if (!pending->window_shown || !pending->pending.exchange(false)) return;
  const auto view = install_view(app);
  if (view && updater::confirm_first_start(view->first, view->second))
    diagnostics::record_app(app, "updater.first_start_confirmed", DiagnosticFields{}.with("version", view->second));
  pending->lock.reset();
}

void set_update_item(const platform::AppHandle& app, const UpdateHandles& handles, std::optional<std::string> pending,
                     std::string text, bool enabled) {
  if (handles.cell) {
    handles.cell->set(TrayUpdateAction{std::move(pending)});
    if (enabled) handles.cell->end_task();
  }
  if (!handles.item) return;
  app.post_main([item = handles.item, text = std::move(text), enabled] {
    item->set_text(text);
    item->set_enabled(enabled);
  });
}

void run_update_action(const platform::AppHandle& app, const UpdateHandles& handles) {
  if (!handles.item || !handles.cell) return;
  if (!handles.cell->begin_task()) return;
  const auto pending = handles.cell->get().version;
  // At once, so that a second click cannot start a second task before the posted change.
  handles.item->set_enabled(false);
  if (!pending) {
    set_update_item(app, handles, std::nullopt, std::string(update_texts::kChecking), false);
    app.spawn(check_for_update(app, handles), "update-check");
    return;
  }
  set_update_item(app, handles, pending, update_texts::installing(*pending), false);
  app.spawn(install_update(app, handles), "update-install");
}

asio::awaitable<void> check_for_update(platform::AppHandle app, UpdateHandles handles) {
  const auto found = co_await updater::available_version(app);
  const auto blocked = found ? std::nullopt : blocked_body(found.error().kind);
  if (blocked) {
    back_to_idle(app, handles);
    notify_user(app, "Updates come from your package manager", *blocked);
    diagnostics::record_app(app, "updater.check_failed",
                            DiagnosticFields{}.with("reason", blocked_reason(found.error().kind)));
  } else if (!found && found.error().kind == updater::UpdateFailure::NoInformation) {
    back_to_idle(app, handles);
    notify_user(app, "No update information is available",
                "The update server has no update information for Brisel Work. You can keep using this version.");
    diagnostics::record_app(app, "updater.check_failed", DiagnosticFields{}.with("reason", "no_update_information"));
  } else if (!found && found.error().kind == updater::UpdateFailure::Unreadable) {
    back_to_idle(app, handles);
    notify_user(app, "Could not check for updates", kUnreadableBody);
    diagnostics::record_app(app, "updater.check_failed", DiagnosticFields{}.with("reason", found.error().reason));
  } else if (!found && found.error().kind != updater::UpdateFailure::Network) {
    // Trying again changes nothing here: say what is wrong instead.
    const bool untrusted = found.error().kind == updater::UpdateFailure::Untrusted;
    back_to_idle(app, handles);
    notify_user(app, "Could not check for updates",
                untrusted ? "The update server's certificate is not trusted, so nothing was downloaded."
                          : "This build's update settings cannot be used to check for updates.");
    diagnostics::record_app(app, "updater.check_failed",
                            DiagnosticFields{}.with("reason", untrusted ? "untrusted_certificate" : "configuration"));
  } else if (!found) {
    end_idle(app, handles, "Could not check for updates", "Try again when you have a network connection.",
             "updater.check_failed");
  } else if (!*found) {
    end_idle(app, handles, "Brisel Work is up to date", "You are running the latest available version.",
             "updater.current");
  } else if (const auto& offered = **found; offered.blocked) {
    // Told as available, never offered as an install that can only fail.
    back_to_idle(app, handles);
    notify_user(app, "Brisel Work " + offered.version + " is available", *blocked_body(*offered.blocked));
    diagnostics::record_app(
        app, "updater.available",
        DiagnosticFields{}.with("installable", "false").with("reason", blocked_reason(*offered.blocked)));
  } else {
    const std::string& version = offered.version;
    set_update_item(app, handles, version, update_texts::install(version), true);
    notify_user(app, "Brisel Work " + version + " is available",
                "Choose Install Update from the tray menu when you are ready to restart.");
    diagnostics::record_app(app, "updater.available");
  }
}

asio::awaitable<void> install_update(platform::AppHandle app, UpdateHandles handles) {
  const auto installed = co_await updater::download_and_install(app);
  if (!installed) {
    if (const auto blocked = blocked_body(installed.error().kind)) {
      end_idle(app, handles, "Update not installed", *blocked, std::nullopt);
      diagnostics::record_app(app, "updater.install_failed",
                              DiagnosticFields{}.with("reason", blocked_reason(installed.error().kind)));
      co_return;
    }
    if (installed.error().kind == updater::UpdateFailure::Unreadable) {
      end_idle(app, handles, "Update failed", kUnreadableInstallBody, std::nullopt);
      diagnostics::record_app(app, "updater.install_failed", DiagnosticFields{}.with("reason", installed.error().reason));
      co_return;
    }
    end_idle(app, handles, "Update failed", "The current version is unchanged. Try again later.",
             "updater.install_failed");
    co_return;
  }
  if (!*installed) {
    end_idle(app, handles, "Update no longer available", "Brisel Work is already up to date.", std::nullopt);
    co_return;
  }
  diagnostics::record_app(app, "updater.installed");
  notify_user(app, "Update installed", "Brisel Work will restart to finish updating.");
  // A program run from elsewhere (a build tree) restarts into what it installed, never
  // into itself.
  if (const auto program = updater::installed_program(app)) {
    const auto running = platform::stable_executable_path();
    if (!running || *running != *program) diagnostics::record_app(app, "updater.restart_into_current");
    platform::restart_into_installed(*program);
  }
  // Named before the await: the product manages no timings (the rule in support/async.hpp).
  const auto timings = app.state<UpdateTimings>();
  const auto restart_delay = timings ? timings->restart_delay : UpdateTimings{}.restart_delay;
  co_await sleep_for(restart_delay);
  // The restart replaces this process only after the event loop has ended; a program that
  // is not there to start would end the application for nothing, so it keeps running and
  // the new version starts at the next launch.
  if (!updater::installed_program_ready(app)) {
    diagnostics::record_app(app, "updater.restart_failed");
    back_to_idle(app, handles);
    co_return;
  }
  app.restart();
}

}  // namespace brisel::tray
