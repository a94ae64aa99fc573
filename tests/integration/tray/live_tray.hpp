// The tray harness against a local service of its own with one seeded user.
#pragma once

#include <memory>

#include "devservice/service.hpp"
#include "unit/tray/tray_harness.hpp"

namespace brisel::test {

struct LiveTray {
  devservice::Service service;
  devservice::SeededUser user = service.add_user({"ada@brisel.test", "Ada", {"Analytical"}});
  std::unique_ptr<TrayHarness> h;  // made by the test from options()

  LiveTray() = default;
  LiveTray(const LiveTray&) = delete;
  LiveTray& operator=(const LiveTray&) = delete;
  // The application goes before the service it talks to.
  ~LiveTray() { h.reset(); }

  // Options that reach this service, with a refresh token of the user in the keychain when
  // asked.
  [[nodiscard]] TrayOptions options(bool stored_refresh_token) {
    TrayOptions options;
    options.api_base_url = service.api_base_url();
    options.web_app_url = service.web_app_url();
    if (stored_refresh_token) options.refresh_token = service.issue_tokens(user.user_id).refresh_token;
    return options;
  }
};

}  // namespace brisel::test
