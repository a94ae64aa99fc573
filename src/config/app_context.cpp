/*
 * Assembles the application's configuration from compiled-in constants, the build settings and the
 * endpoints of AppConfig. The first call of app_context runs build_context, and later calls return
 * the same object by reference. The policy text is put together by a separate function that
 * depends only on its two arguments.
 */
#include "config/app_context.hpp"

#include "build_settings.hpp"
#include "config/app_config.hpp"
#include "support/url.hpp"

namespace brisel::config {

// The pointer refers into the windows vector, so it lasts only while that vector is unchanged. The
// built context lists just the main window; asking for kCallWindowLabel gives null.
const WindowEntry* AppContext::window(std::string_view label) const noexcept {
  for (const auto& entry : windows)
    if (entry.label == label) return &entry;
  return nullptr;
}

namespace {

std::string host_of(std::string_view url) {
  auto parsed = support::parse_url(url);
  return parsed && parsed->host ? *parsed->host : std::string();
}

AppContext build_context() {
  const AppConfig endpoints = AppConfig::resolve();
  AppContext ctx;
  ctx.identity = {std::string(kProductName), std::string(kAppVersion), std::string(kBundleIdentifier)};
  // The numbers 0, 1, 6 repeat kAppVersion by hand and must change together with it.
  ctx.package = {std::string(kProductName), 0, 1, 6, "Brisel Labs", "Brisel Work desktop app", "brisel-work-desktop"};

  WindowEntry main;
  main.label = std::string(kMainWindowLabel);
  main.url = "index.html";
  main.title = std::string(kProductName);
  main.width = 1280;
  main.height = 860;
  main.min_width = 960;
  main.min_height = 680;
  ctx.windows.push_back(main);

  ctx.dev_url = "http://localhost:3000/";
  ctx.frontend_location = endpoints.web_app_url + "/";
  ctx.deep_link_schemes = {std::string(kUrlScheme)};
  // Values are matched to fields by position, and the first four are all strings, so swapped ones
  // would still compile.
  ctx.updater = {build_settings::updater_endpoint, build_settings::updater_pubkey, "passive",
                 build_settings::updater_ca_file, build_settings::updater_enabled};
  ctx.content_security_policy = content_security_policy_for(endpoints.web_app_url, endpoints.api_base_url);
  ctx.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  return ctx;
}

}  // namespace

std::string content_security_policy_for(std::string_view web_app_url, std::string_view api_base_url) {
  const std::string web = host_of(web_app_url);
  const std::string api = host_of(api_base_url);
  std::string csp;
  csp += "default-src 'self'; base-uri 'self'; object-src 'none'; frame-ancestors 'self'; ";
  csp += "script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; ";
  csp += "img-src 'self' data: blob: https:; ";
  // Only the hosts are taken from the arguments; the schemes are fixed here, with the API host
  // allowed for both https and wss.
  csp += "connect-src 'self' https://" + web + " https://" + api + " wss://" + api +
         " http://localhost:2024 ws://localhost:2024; ";
  csp += "media-src 'self' data: blob:; ";
  csp += "frame-src 'self' https://" + web + " blob:";
  return csp;
}

const AppContext& app_context() {
  // Initialisation of a local static runs once even when several threads make the first call
  // together.
  static const AppContext context = build_context();
  return context;
}

}  // namespace brisel::config
