// The application updater: reads the signed manifest, and downloads, verifies and installs
// the update it offers. Every step blocks (network, files): run it on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_context.hpp"
#include "updater/fetch.hpp"
#include "updater/install.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace brisel::updater {

struct UpdaterOptions {
  std::string endpoint;         // the manifest's https URL
  std::string public_key;       // the build setting: the public key file, Base64-encoded
  std::string running_version;  // the version of this program
  std::string target{build_target()};
  std::filesystem::path install_root;  // the application data folder
  std::size_t manifest_cap = 64 * 1024;
  std::uint64_t archive_cap = std::uint64_t{512} << 20;
  UnpackLimits unpack{};
  FetchOptions fetch{};
  StageHook stage_hook{};  // tests stop the process between install steps
};

// What the user is told of a failure: most are the network's, and tell nothing more.
enum class UpdateFailure {
  Network,        // anything on the way: connection, time-out, the answer or the package
  Untrusted,      // the update host's certificate is not trusted (a wrong or missing CA)
  Configuration,  // this build's update settings cannot work (an endpoint that is not https, a bad key)
  ReadOnly,       // the install is not the user's to write: an administrator or a package manager updates it
  UnusableCurrent,  // the install's `current` is a folder or a link elsewhere: nothing is installed around it
  Disabled,         // this build leaves updates to the package manager it came with
  NoInformation,  // the update host answered that it has no manifest (404)
  // The manifest came but cannot be used: empty, not JSON, not a manifest, or over the
  // size cap. Trying again changes nothing until the host serves another one.
  Unreadable,
};

// The failure an install block stands for.
[[nodiscard]] UpdateFailure failure_of(InstallBlock block);

// Why an update step failed. Nobody shows or records the text; tests read it.
struct UpdateError {
  std::string text;
  UpdateFailure kind = UpdateFailure::Network;
  // With Unreadable: what was wrong, one fixed word ("manifest_too_large", and the words of
  // ManifestError::reason), for the diagnostics.
  std::string reason{};
};

class Updater {
 public:
  // Fails for a configuration that cannot work: an endpoint that is not https, a key that
  // is not a minisign public key, a running version that is not a semantic version, or no
  // install folder.
  [[nodiscard]] static std::expected<Updater, UpdateError> create(UpdaterOptions options);

  // The product's updater: the compiled-in endpoint and key, installing below `data_dir`;
  // `adjust` changes the options last.
  [[nodiscard]] static std::expected<Updater, UpdateError> from_configuration(
      const config::UpdaterSettings& settings, std::optional<std::filesystem::path> data_dir,
      const std::function<void(UpdaterOptions&)>& adjust = {});

  // The update the manifest offers when it is strictly newer than both the running version
  // and the one `current` names; none when it is not.
  [[nodiscard]] std::expected<std::optional<OfferedUpdate>, UpdateError> check() const;

  // Downloads the archive into a private folder, checks its signature (key id, the file's
  // hash, the trusted comment, and that the trusted comment names the offered version and
  // this target's archive of it),
  // and only then installs it. On failure the running version and `current` are untouched
  // and nothing downloaded is kept.
  [[nodiscard]] std::expected<void, UpdateError> download_and_install(const OfferedUpdate& update) const;

  // Ends the manifest fetch or download running now, and any later one, with a failure
  // (an install cut off this way leaves the running version as it was). For the
  // application's end; any thread.
  void stop_transfers() const noexcept { cancel_->cancel(); }

  // Why updates cannot be installed here by this user; none when they can. Checked again
  // by every install.
  [[nodiscard]] std::optional<UpdateFailure> install_blocked() const;

  [[nodiscard]] const UpdaterOptions& options() const noexcept { return options_; }
  [[nodiscard]] Layout layout() const { return Layout{options_.install_root}; }

 private:
  Updater(UpdaterOptions options, minisign::PublicKey key) : options_(std::move(options)), key_(key) {
    options_.fetch.cancel = cancel_;
  }

  std::shared_ptr<TransferCancel> cancel_ = std::make_shared<TransferCancel>();
  UpdaterOptions options_;
  minisign::PublicKey key_;
};

}  // namespace brisel::updater
