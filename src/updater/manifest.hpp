// The update manifest: the newest version with, per target ("linux-x86_64", …), the
// archive's URL and its minisign signature (the signature file, Base64-encoded).
//
//   {"version":"0.2.0","notes":"…","pub_date":"2025-01-31T12:00:00Z",
//    "platforms":{"linux-x86_64":{"url":"https://…/….tar.gz","signature":"dW50cnVzdGVk…"}}}
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::updater {

// What the manifest offers this target; every field already checked for form.
struct OfferedUpdate {
  std::string version;    // a semantic version
  std::string url;        // https only
  std::string signature;  // the signature file's text (decoded from Base64)
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  friend bool operator==(const OfferedUpdate&, const OfferedUpdate&) = default;
};

struct ManifestError {
  std::string text;  // a fixed phrase, never a quote of the manifest
  // What was wrong, as one fixed word for the diagnostics: "manifest_empty" (nothing but
  // white space), "manifest_not_json" (not one well-formed JSON document) or
  // "manifest_invalid" (JSON that is not a manifest this program can use).
  std::string reason = "manifest_invalid";
};

// The target of this build: "linux-" and the machine ("x86_64", "aarch64", …).
[[nodiscard]] std::string_view build_target();

// The release archive's file name, as the packaging names it and its signature's trusted
// comment carries it: "brisel-work-<version>-<target>.tar.gz".
[[nodiscard]] std::string archive_name(std::string_view version, std::string_view target);

// Reads the manifest strictly (duplicate keys, wrong types and missing fields fail) and
// picks the target's entry. A manifest without that target fails: it offers nothing this
// program can check.
[[nodiscard]] std::expected<OfferedUpdate, ManifestError> read_manifest(std::string_view text, std::string_view target);

}  // namespace brisel::updater
