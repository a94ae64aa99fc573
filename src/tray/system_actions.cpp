#include "tray/system_actions.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/diagnostics.hpp"
#include "platform/app.hpp"
#include "tray/menu.hpp"
#include "tray/notices.hpp"

namespace brisel::tray {

namespace {

namespace asio = boost::asio;
using autostart::AutostartState;

void record_folder_failure(const platform::AppHandle& app, std::string_view reason) {
  diagnostics::record_app(app, "diagnostics.open_folder_failed", DiagnosticFields().with("reason", reason));
}

void tell_folder_path(const platform::AppHandle& app, const std::string& path, std::string_view reason) {
  record_folder_failure(app, reason);
  notify_user(app, kDiagnosticsFolderTitle, std::string(kOpenThisFolder) + path);
}

// One opener started for the folder; main thread only.
struct OpenerRun {
  bool ended = false;
  bool told = false;  // the person was told the path for this run
};

// The opener that runs now, if any (managed once, at the first click).
struct FolderOpener {
  std::shared_ptr<OpenerRun> running;
};

std::shared_ptr<FolderOpener> folder_opener(const platform::AppHandle& app) {
  if (auto held = app.state<FolderOpener>()) return held;
  app.manage(std::make_shared<FolderOpener>());
  return app.state<FolderOpener>();
}

asio::awaitable<void> watch_opener(platform::AppHandle app, std::shared_ptr<OpenerRun> run, std::string path,
                                   std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
  app.post_main([app, run, path] {
    if (run->ended || run->told) return;
    run->told = true;
    tell_folder_path(app, path, "launcher_timeout");
  });
}

}  // namespace

void toggle_start_at_login(const platform::AppHandle& app) {
  if (!app.state<platform::LoginItems>()) {
    // Nothing to switch: the mark shows what was read, which is nothing.
    sync_start_at_login_item(app, AutostartState::Unknown);
    return;
  }
  const bool wanted = autostart::is_enabled(app) != AutostartState::Enabled;
  const AutostartState after = autostart::set_enabled(app, wanted);
  sync_start_at_login_item(app, after);
  if (after == AutostartState::Unknown || (after == AutostartState::Enabled) != wanted) {
    notify_user(app, kStartAtLoginNotUpdatedTitle, kStartAtLoginNotUpdatedBody);
  }
}

void sync_start_at_login_item(const platform::AppHandle& app, AutostartState state) {
  auto handles = app.state<TrayHandles>();
  if (!handles || !handles->start_at_login_item) return;
  app.post_main([item = handles->start_at_login_item, checked = state == AutostartState::Enabled] {
    item->set_checked(checked);
  });
}

void open_diagnostics_folder(const platform::AppHandle& app) {
  auto log = app.state<DesktopDiagnostics>();
  if (!log) {
    // Nothing records it: without a log there is nowhere to look either.
    record_folder_failure(app, "state_unavailable");
    return;
  }
  const auto folder = log->directory();
  if (!folder) {
    record_folder_failure(app, "path_unavailable");
    notify_user(app, kDiagnosticsUnavailableTitle, kDiagnosticsUnavailableBody);
    return;
  }
  if (!platform::private_dir(*folder)) {
    record_folder_failure(app, "create_dir_failed");
    return;
  }
  const std::string path = folder->string();
  auto opener = folder_opener(app);
  if (opener && opener->running) {
    // The one started before has not ended: a second one would hang as well, and the person
    // clicking again has not seen the folder.
    opener->running->told = true;
    tell_folder_path(app, path, "launcher_busy");
    return;
  }
  auto run = std::make_shared<OpenerRun>();
  // An opener that starts but has nothing to show a folder with (a desktop without a file
  // manager) exits non-zero: the person is told where the folder is all the same. It is
  // reaped whenever it ends, also after its time limit.
  auto ended = [app, path, run, opener](std::expected<void, platform::PlatformError> result) {
    run->ended = true;
    if (opener && opener->running == run) opener->running.reset();
    if (!result && !run->told) {
      run->told = true;
      tell_folder_path(app, path, "launcher_exit_failed");
    }
  };
  if (!app.open_external(path, std::move(ended))) {
    tell_folder_path(app, path, "launcher_failed");
    return;
  }
  if (opener && !run->ended) opener->running = run;
  const auto timings = app.state<FolderOpenerTimings>();
  const auto limit = timings ? timings->limit : FolderOpenerTimings{}.limit;
  app.spawn(watch_opener(app, run, path, limit), "diagnostics.opener_limit");
  diagnostics::record_app(app, "diagnostics.open_folder", DiagnosticFields().with("status", "started"));
}

}  // namespace brisel::tray
