#include "tray/system_actions.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "core/diagnostics.hpp"
#include "platform/app.hpp"
#include "tray/menu.hpp"
#include "tray/notices.hpp"

namespace brisel::tray {

namespace {

using autostart::AutostartState;

void record_folder_failure(const platform::AppHandle& app, std::string_view reason) {
  diagnostics::record_app(app, "diagnostics.open_folder_failed", DiagnosticFields().with("reason", reason));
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
  auto tell_path = [app, path = folder->string()](std::string_view reason) {
    record_folder_failure(app, reason);
    notify_user(app, kDiagnosticsFolderTitle, std::string(kOpenThisFolder) + path);
  };
  // An opener that starts but has nothing to show a folder with (a desktop without a file
  // manager) exits non-zero: the person is told where the folder is all the same.
  auto ended = [tell_path](std::expected<void, platform::PlatformError> result) {
    if (!result) tell_path("launcher_exit_failed");
  };
  if (!app.open_external(folder->string(), std::move(ended))) {
    tell_path("launcher_failed");
    return;
  }
  diagnostics::record_app(app, "diagnostics.open_folder", DiagnosticFields().with("status", "started"));
}

}  // namespace brisel::tray
