// The three service endpoints, fixed when the program is built.
#pragma once

#include <string>

namespace brisel {

struct AppConfig {
  std::string api_base_url;
  std::string web_app_url;
  std::string identity_issuer_url;

  // A fresh copy of the compiled-in endpoints; nothing at run time can change them.
  [[nodiscard]] static AppConfig resolve();

  // "https://" becomes "wss://", "http://" becomes "ws://" (byte-exact, case-sensitive);
  // anything else is returned unchanged.
  [[nodiscard]] std::string ws_base_url() const;

  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

}  // namespace brisel
