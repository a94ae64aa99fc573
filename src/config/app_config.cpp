/*
 * Copies the endpoints from the build settings and derives the WebSocket address from the API's by
 * swapping the scheme.
 */
#include "config/app_config.hpp"

#include <string_view>

#include "build_settings.hpp"

namespace brisel {

AppConfig AppConfig::resolve() {
  return AppConfig{build_settings::api_base_url, build_settings::web_app_url, build_settings::identity_issuer_url};
}

std::string AppConfig::ws_base_url() const {
  const std::string_view base = api_base_url;
  if (base.starts_with("https://")) return "wss://" + std::string(base.substr(8));
  if (base.starts_with("http://")) return "ws://" + std::string(base.substr(7));
  return api_base_url;
}

}  // namespace brisel
