// The two calls the menu makes into the application updater. The updater is the managed
// one when there is one (the "updater" plugin manages the product's; tests manage theirs,
// with loopback endpoints, a test CA and a test key), else the one the compiled-in
// configuration describes, which then fails as that configuration does.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/app.hpp"
#include "updater/updater.hpp"

namespace brisel::updater {

// An update on offer, and why this user cannot install it here when that is so.
struct AvailableUpdate {
  std::string version;
  std::optional<UpdateFailure> blocked;  // ReadOnly or UnusableCurrent
};
// Failure, no update (none), or the update on offer.
using CheckOutcome = std::expected<std::optional<AvailableUpdate>, UpdateError>;
// Failure, no update any more (false), or installed (true).
using InstallOutcome = std::expected<bool, UpdateError>;

// Manages `updater` and stops its transfers when the application ends, so that quitting
// never waits on a manifest or a download. False when an updater was managed already.
bool manage(const platform::AppHandle& app, std::shared_ptr<Updater> updater);

// Changes the configured updater's options before it is made: tests point it at the local
// service (its endpoint, test CA and test key); the product passes none.
using AdjustUpdater = std::function<void(UpdaterOptions&)>;

// The "updater" plugin's setup step: the updater of the compiled-in configuration, below
// the application data folder. A build without a usable configuration manages none.
void manage_configured(const platform::AppHandle& app, const AdjustUpdater& adjust = {});

[[nodiscard]] boost::asio::awaitable<CheckOutcome> available_version(platform::AppHandle app);

// Checks again and installs whatever update is on offer now, whatever its version.
[[nodiscard]] boost::asio::awaitable<InstallOutcome> download_and_install(platform::AppHandle app);

// Where updates go: the install the running program belongs to, else (a program run from
// a build tree) the application data folder.
[[nodiscard]] std::optional<std::filesystem::path> install_root(const platform::AppHandle& app);

// Whether the installed program behind `current` is there to be started.
[[nodiscard]] bool installed_program_ready(const platform::AppHandle& app);

// What starts the installed program: the install's launcher, else the program's path
// through `current`; none without an updater.
[[nodiscard]] std::optional<std::filesystem::path> installed_program(const platform::AppHandle& app);
[[nodiscard]] std::filesystem::path installed_program(const Layout& layout);

// install_root before the application exists: the running program's install, else the
// application data folder (which may not exist yet).
[[nodiscard]] std::optional<std::filesystem::path> launch_install_root();

}  // namespace brisel::updater
