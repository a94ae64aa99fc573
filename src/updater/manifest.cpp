/*
 * Turns the manifest's text into the one offer for a given target, or into an error with a fixed
 * reason word. The checks run from the outside in: blank text, JSON syntax, record shape, version,
 * the target's entry, URL scheme, Base64. The first failure ends the read, so an offer is returned
 * only when each step has passed. The signature is decoded here but not verified.
 */
#include "updater/manifest.hpp"

#include "support/crypto.hpp"
#include "support/json.hpp"
#include "updater/fetch.hpp"
#include "updater/version.hpp"

namespace brisel::updater {

namespace {

namespace json = support::json;

// `platforms` stays undecoded JSON, so only the requested target's entry has its fields checked; a
// missing field in another target's entry does not fail the read.
struct ManifestRecord {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  json::Json platforms;
};

void read_fields(json::Reader& reader, ManifestRecord& out) {
  reader.required("version", out.version);
  reader.optional("notes", out.notes);
  reader.optional("pub_date", out.pub_date);
  reader.required("platforms", out.platforms);
}

struct PlatformRecord {
  std::string url;
  std::string signature;
};

void read_fields(json::Reader& reader, PlatformRecord& out) {
  reader.required("url", out.url);
  reader.required("signature", out.signature);
}

// The default reason fits text that parsed as JSON; the two earlier failures pass their own word.
std::unexpected<ManifestError> manifest_failed(std::string text, std::string reason = "manifest_invalid") {
  return std::unexpected(ManifestError{std::move(text), std::move(reason)});
}

// Empty text counts as blank too, as the search then finds nothing.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::string archive_name(std::string_view version, std::string_view target) {
  return "brisel-work-" + std::string(version) + "-" + std::string(target) + ".tar.gz";
}

// Chosen at compile time, so a 32-bit x86 build reports "linux-i686" even on a 64-bit machine.
std::string_view build_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

std::expected<OfferedUpdate, ManifestError> read_manifest(std::string_view text, std::string_view target) {
  // Tested before parsing, so that blank text is reported as "manifest_empty" and not as
  // "manifest_not_json".
  if (blank(text)) return manifest_failed("manifest: empty", "manifest_empty");
  const auto parsed = json::parse_strict(text, "UpdateManifest");
  if (!parsed) return manifest_failed("manifest: " + parsed.error().text(), "manifest_not_json");
  auto record = json::decode_value<ManifestRecord>(*parsed, "UpdateManifest");
  if (!record) return manifest_failed("manifest: " + record.error().text());
  if (!SemanticVersion::parse(record->version)) return manifest_failed("manifest: version is not a semantic version");
  if (!record->platforms.is_object()) return manifest_failed("manifest: platforms is not an object");
  const auto entry = record->platforms.find(std::string(target));
  if (entry == record->platforms.end()) return manifest_failed("manifest: no entry for this target");
  auto platform = json::decode_value<PlatformRecord>(*entry, "UpdateManifest.platforms");
  if (!platform) return manifest_failed("manifest: " + platform.error().text());
  if (!is_https_url(platform->url)) return manifest_failed("manifest: archive URL is not https");
  const auto signature = support::base64_decode(platform->signature);
  if (!signature) return manifest_failed("manifest: signature is not Base64");
  return OfferedUpdate{std::move(record->version), std::move(platform->url),
                       std::string(signature->begin(), signature->end()), std::move(record->notes),
                       std::move(record->pub_date)};
}

}  // namespace brisel::updater
