/*
 * Ties the application handle to the updater. Checks and installs first obtain an updater, then
 * run its blocking work on the application's blocking pool and hand the result back to the
 * awaiting coroutine. The remaining functions work out which install folder is used and which
 * program a restart should start.
 */
#include "updater/app_updater.hpp"

#include <unistd.h>

#include <memory>

#include "config/app_context.hpp"
#include "platform/restart.hpp"
#include "support/async.hpp"

namespace brisel::updater {

namespace {

// A managed updater wins. Without one, each call builds its own from the configuration, and that
// one has no halt hook, since only manage() registers it.
std::expected<std::shared_ptr<const Updater>, UpdateError> obtain(const platform::AppHandle& app) {
  if (auto managed = app.state<Updater>()) return managed;
  auto built = Updater::from_configuration(config::app_context().updater, install_root(app));
  if (!built) return std::unexpected(std::move(built.error()));
  return std::make_shared<const Updater>(std::move(*built));
}

}  // namespace

bool manage(const platform::AppHandle& app, std::shared_ptr<Updater> updater) {
  if (!updater) return false;
  // Taken before the move below empties `updater`. Being weak, it lets the halt hook stop
  // transfers without keeping the updater alive.
  std::weak_ptr<const Updater> weak = updater;
  if (!app.manage(std::move(updater))) return false;
  app.on_halt([weak] {
    if (auto held = weak.lock()) held->stop_transfers();
  });
  return true;
}

std::optional<std::filesystem::path> install_root(const platform::AppHandle& app) {
  if (auto root = platform::running_install_root()) return root;
  return app.data_dir();
}

void manage_configured(const platform::AppHandle& app, const AdjustUpdater& adjust) {
  // A program run from an install keeps that install's launcher its own version's, so that
  // an install an update made gets one, and the launcher follows updates.
  if (auto root = platform::running_install_root()) (void)place_launcher(Layout{*root});
  auto built = Updater::from_configuration(config::app_context().updater, install_root(app), adjust);
  // A failed build leaves nothing managed; obtain() then builds again on each use and gives its
  // caller any error.
  if (built) manage(app, std::make_shared<Updater>(std::move(*built)));
}

boost::asio::awaitable<CheckOutcome> available_version(platform::AppHandle app) {
  auto updater = obtain(app);
  if (!updater) co_return std::unexpected(std::move(updater.error()));
  auto pool = app.blocking_pool();
  if (!pool) co_return std::unexpected(UpdateError{"no blocking pool"});
  // Named, not a temporary in the co_await expression (see run_blocking).
  auto check = [u = *updater]() -> CheckOutcome {
    auto found = u->check();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::nullopt;
    // The block travels with the version, so the menu can announce an update that it does not
    // offer to install.
    return AvailableUpdate{std::move((*found)->version), u->install_blocked()};
  };
  co_return co_await support::run_blocking(*pool, std::move(check));
}

boost::asio::awaitable<InstallOutcome> download_and_install(platform::AppHandle app) {
  auto updater = obtain(app);
  if (!updater) co_return std::unexpected(std::move(updater.error()));
  auto pool = app.blocking_pool();
  if (!pool) co_return std::unexpected(UpdateError{"no blocking pool"});
  // Checks afresh instead of taking the version found earlier, so what is installed can differ
  // from what the menu named; false means no update is offered any more. The captured pointer
  // keeps the updater alive while the pool works.
  auto install = [u = *updater]() -> InstallOutcome {
    auto found = u->check();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return false;
    if (auto done = u->download_and_install(**found); !done) return std::unexpected(std::move(done.error()));
    return true;
  };
  co_return co_await support::run_blocking(*pool, std::move(install));
}

std::optional<std::filesystem::path> installed_program(const platform::AppHandle& app) {
  auto updater = obtain(app);
  if (!updater) return std::nullopt;
  return installed_program((*updater)->layout());
}

std::filesystem::path installed_program(const Layout& layout) {
  // access() gives 0 when the launcher may be executed. The fallback path is returned untested.
  if (::access(layout.launcher().c_str(), X_OK) == 0) return layout.launcher();
  return layout.current_program();
}

std::optional<std::filesystem::path> launch_install_root() {
  if (auto root = platform::running_install_root()) return root;
  return platform::default_data_dir();
}

// Tests the current program itself, so an executable launcher alone is not enough.
bool installed_program_ready(const platform::AppHandle& app) {
  auto updater = obtain(app);
  return updater && ::access((*updater)->layout().current_program().c_str(), X_OK) == 0;
}

}  // namespace brisel::updater
