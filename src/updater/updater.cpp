/*
 * Turns checked settings into an Updater, then finds and installs updates with it. check() fetches
 * the manifest and yields an offer only when it is newer than what is known here; the caller hands
 * that offer to download_and_install(), which compares it again, matches the claims of its
 * signature, downloads the archive, verifies it and only then installs it. Both work from the
 * options and the key that create() stored. Errors of the fetch, manifest and install steps are
 * folded into UpdateFailure on the way out.
 */
#include "updater/updater.hpp"

#include "updater/version.hpp"

namespace brisel::updater {

namespace {

// A caller that names no kind reports Network, so the version and signature refusals further down
// count as that.
std::unexpected<UpdateError> update_failed(std::string text, UpdateFailure kind = UpdateFailure::Network) {
  return std::unexpected(UpdateError{std::move(text), kind});
}

UpdateFailure failure_of(const FetchError& error) {
  return error.kind == FetchFailure::Untrusted ? UpdateFailure::Untrusted : UpdateFailure::Network;
}

// An install error that carries a block takes that block's kind; one without a block counts as
// Network.
std::unexpected<UpdateError> install_refused(const InstallError& error) {
  return update_failed(error.text, error.block ? failure_of(*error.block) : UpdateFailure::Network);
}

// An offer must be newer than the running version and than the installed `current`: a
// copy older than what is installed (started from elsewhere) must not move `current` back.
std::string newest_known(const UpdaterOptions& options, const Layout& layout) {
  // With 1.4.0 running and 1.5.0 installed this gives 1.5.0. An installed version that is absent,
  // older or not parseable leaves the running one as the mark to beat.
  auto installed = current_version(layout);
  if (installed && is_newer(*installed, options.running_version)) return std::move(*installed);
  return options.running_version;
}

}  // namespace

// Whatever is not ReadOnly becomes UnusableCurrent, so a new InstallBlock value needs its own case
// here.
UpdateFailure failure_of(InstallBlock block) {
  return block == InstallBlock::ReadOnly ? UpdateFailure::ReadOnly : UpdateFailure::UnusableCurrent;
}

std::optional<UpdateFailure> Updater::install_blocked() const {
  const auto block = install_block(layout());
  if (!block) return std::nullopt;
  return failure_of(*block);
}

std::expected<Updater, UpdateError> Updater::create(UpdaterOptions options) {
  constexpr auto kConfiguration = UpdateFailure::Configuration;
  if (!is_https_url(options.endpoint)) return update_failed("configuration: endpoint is not https", kConfiguration);
  auto key = minisign::parse_public_key_setting(options.public_key);
  if (!key) return update_failed("configuration: " + key.error().text, kConfiguration);
  // is_newer() is false when either side does not parse, so with an unparsable running version
  // check() could not offer anything.
  if (!SemanticVersion::parse(options.running_version))
    return update_failed("configuration: running version is not a semantic version", kConfiguration);
  if (options.install_root.empty() || !options.install_root.is_absolute())
    return update_failed("configuration: no install folder", kConfiguration);
  return Updater(std::move(options), *key);
}

// `adjust` runs before create(), so the options it changes pass the same checks as the configured
// ones.
std::expected<Updater, UpdateError> Updater::from_configuration(const config::UpdaterSettings& settings,
                                                                std::optional<std::filesystem::path> data_dir,
                                                                const std::function<void(UpdaterOptions&)>& adjust) {
  if (!settings.enabled)
    return update_failed("configuration: updates are turned off in this build", UpdateFailure::Disabled);
  if (!data_dir) return update_failed("configuration: no application data folder", UpdateFailure::Configuration);
  UpdaterOptions options;
  options.endpoint = settings.endpoint;
  options.public_key = settings.public_key;
  options.running_version = std::string(config::kAppVersion);
  options.install_root = std::move(*data_dir);
  options.fetch.user_agent = std::string(config::kUserAgent);
  if (!settings.ca_file.empty()) options.fetch.ca_file = settings.ca_file;
  if (adjust) adjust(options);
  return create(std::move(options));
}

std::expected<std::optional<OfferedUpdate>, UpdateError> Updater::check() const {
  // A copy, because the 30-second limit is for the manifest alone: the archive download uses the
  // stored options. The copy keeps the cancel object set by the constructor, so stop_transfers()
  // reaches this fetch too.
  FetchOptions fetch = options_.fetch;
  fetch.total_timeout = std::chrono::seconds(30);
  auto text = fetch_text(options_.endpoint, options_.manifest_cap, fetch);
  if (!text) {
    // The host is reached and has nothing to say: no network trouble, and trying again soon
    // changes nothing.
    const bool missing = text.error().kind == FetchFailure::Status && text.error().http_status == 404;
    // A manifest larger than any real one is the host's fault, not the network's.
    if (text.error().kind == FetchFailure::TooLarge)
      return std::unexpected(UpdateError{"manifest: " + text.error().text, UpdateFailure::Unreadable, "manifest_too_large"});
    return update_failed("manifest: " + text.error().text,
                         missing ? UpdateFailure::NoInformation : failure_of(text.error()));
  }
  auto offered = read_manifest(*text, options_.target);
  if (!offered)
    return std::unexpected(UpdateError{std::move(offered.error().text), UpdateFailure::Unreadable,
                                       std::move(offered.error().reason)});
  if (!is_newer(offered->version, newest_known(options_, layout()))) return std::nullopt;
  return std::move(*offered);
}

std::expected<void, UpdateError> Updater::download_and_install(const OfferedUpdate& update) const {
  if (!is_newer(update.version, newest_known(options_, layout())))
    return update_failed("update: not newer than the running or the installed version");
  auto signature = minisign::parse_signature_file(update.signature);
  if (!signature) return update_failed(signature.error().text);
  // Known before a byte is fetched: a package signed by another key is never downloaded.
  if (signature->key_id != key_.key_id) return update_failed("signature: made with another key");
  // This and the file name check read the trusted comment before its signature is checked. They
  // turn a mismatch away early; their result counts only once verify_file() below has accepted the
  // comment. A comment without a version field compares unequal and is refused.
  if (minisign::trusted_version(signature->trusted_comment) != update.version)
    return update_failed("signature: signed for another version");
  // A package built for another machine verifies as well as this one's and would install a
  // program that cannot start: the signed file name carries the target.
  if (minisign::trusted_field(signature->trusted_comment, "file") != archive_name(update.version, options_.target))
    return update_failed("signature: signed for another target");

  auto session = InstallSession::begin(layout());
  if (!session) return install_refused(session.error());
  const auto archive = session->download_file();
  if (auto fetched = fetch_to_file(update.url, archive, options_.archive_cap, options_.fetch); !fetched)
    return update_failed("download: " + fetched.error().text, failure_of(fetched.error()));
  // Must stay between the download and install(), which gets the archive only after its signature
  // matched.
  if (auto verified = minisign::verify_file(key_, *signature, archive); !verified) return update_failed(verified.error().text);
  if (auto installed = session->install(archive, update.version, options_.unpack, options_.stage_hook); !installed)
    return install_refused(installed.error());
  return {};
}

}  // namespace brisel::updater
