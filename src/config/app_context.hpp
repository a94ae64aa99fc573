// The compiled-in application configuration: identity, the window entry, the URL scheme,
// the updater settings and the content security policy. Built once, read-only afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::config {

inline constexpr std::string_view kProductName = "Brisel Work";
inline constexpr std::string_view kAppVersion = "0.1.6";
inline constexpr std::string_view kBundleIdentifier = "com.brisellabs.work";
// The platform word the service and the page expect from this client; a peer contract.
inline constexpr std::string_view kPlatformWord = "macos";
// The system this client runs on, as its own diagnostics log names it: the file a person
// hands to support says which client wrote it.
inline constexpr std::string_view kDiagnosticsPlatformWord = "linux";
inline constexpr std::string_view kUrlScheme = "brisel-work";
inline constexpr std::string_view kUserAgent = "Brisel-Work/0.1.6";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kCallWindowLabel = "incoming-call";

struct Identity {
  std::string product_name;
  std::string version;
  std::string bundle_identifier;
};

struct PackageInfo {
  std::string name;
  int version_major = 0;
  int version_minor = 0;
  int version_patch = 0;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowEntry {
  std::string label;
  std::string url;  // "index.html" stands for the front-end location itself
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool created_at_start = false;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool center = false;
  bool always_on_top = false;
};

struct UpdaterSettings {
  std::string endpoint;
  std::string public_key;  // Base64 minisign public key
  std::string windows_install_mode;
  std::string ca_file;  // empty: the system's trust store
  bool enabled = true;  // false: the build leaves updates to a package manager
};

struct AppContext {
  Identity identity;
  PackageInfo package;
  std::vector<WindowEntry> windows;
  std::string dev_url;            // a local development server of the web application
  std::string frontend_location;  // the web origin, path "/"
  std::vector<std::string> deep_link_schemes;
  UpdaterSettings updater;
  std::string content_security_policy;  // carried as configuration; applied to no page
  std::vector<std::string> icons;

  [[nodiscard]] const WindowEntry* window(std::string_view label) const noexcept;
};

// The context, built on first use from the build settings.
[[nodiscard]] const AppContext& app_context();

// The policy text for the given endpoints (exposed for tests).
[[nodiscard]] std::string content_security_policy_for(std::string_view web_app_url, std::string_view api_base_url);

}  // namespace brisel::config
