// The product (the shell's application) on the GTK backend, as the end-to-end desktop tests
// run it: against the local service on the ports of the build's service settings, with a
// data folder and web-view storage that a later run of the same test may reuse, as a
// restart of the product does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "../platform/gtk_harness.hpp"
#include "config/app_config.hpp"
#include "core/diagnostics.hpp"
#include "devservice/service.hpp"
#include "shell/application.hpp"
#include "support/polling.hpp"
#include "support/url.hpp"

namespace brisel::test {

// The keyring item the product keeps its refresh token under, spelled out: a test that finds
// it there also pins the name a user's existing keyring holds.
inline constexpr std::string_view kRefreshKey = "desktop-refresh-token";

inline std::uint16_t port_of(const std::string& url) {
  const auto parsed = support::parse_url(url);
  return parsed ? parsed->effective_port().value_or(0) : 0;
}

// The local service where the build points the product; seeded with the demo user.
inline devservice::Options service_at_build_ports() {
  const AppConfig config = AppConfig::resolve();
  devservice::Options options;
  options.api_port = port_of(config.api_base_url);
  options.web_port = port_of(config.web_app_url);
  options.seed_demo = true;
  return options;
}

// The same service, started once another checkout's tests on this machine have let go of
// the ports; the last bind failure is thrown when they stay taken past `patience`.
inline std::unique_ptr<devservice::Service> start_service_at_build_ports(
    std::chrono::seconds patience = std::chrono::seconds(60),
    const std::function<void(devservice::Options&)>& adjust = {}) {
  auto options = service_at_build_ports();
  if (adjust) adjust(options);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    try {
      return std::make_unique<devservice::Service>(options);
    } catch (const std::runtime_error&) {
      if (std::chrono::steady_clock::now() > deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
}

inline bool has_event(const platform::AppHandle& app, std::string_view line) {
  auto log = app.state<DesktopDiagnostics>();
  if (!log) return false;
  for (const auto& text : event_lines(*log))
    if (text == line) return true;
  return false;
}

// The main page's path and query; empty when it is not a network address.
inline std::string page_path(const platform::AppHandle& app) {
  auto main = app.window("main");
  const auto url = main ? support::parse_url(main->url()) : std::nullopt;
  if (!url || (url->scheme != "http" && url->scheme != "https")) return "";
  return url->path + (url->query ? "?" + *url->query : "");
}

// The main window's address has not changed for a second.
inline bool page_rests(const platform::AppHandle& app) {
  std::string last;
  auto since = std::chrono::steady_clock::now();
  return wait_for(
      [&] {
        const std::string now = app.window("main")->url();
        if (now != last) {
          last = now;
          since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since >= 1s;
      },
      60s);  // a busy machine's page loads take seconds each
}

// Runs `action` in the main page once its document at `path` has loaded, until `done`.
// The web view reports a new address before the old document is gone, so a script may land
// in the page that is leaving: act only in the right, fully loaded document, once per
// document, and ask again until the page moves on.
inline bool act_until(const platform::AppHandle& app, const std::string& path, const std::string& action,
                      const std::function<bool()>& done) {
  const std::string script = "if (location.pathname === '" + path +
                             "' && document.readyState === 'complete' && !window.__briselTestActed) {"
                             " window.__briselTestActed = true; " +
                             action + "; }";
  const auto deadline = std::chrono::steady_clock::now() + 60s;  // only a page that never loads reaches it
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    app.window("main")->evaluate_script(script);
    wait_for(done, 300ms);
  }
  return true;
}

// `profile` names the data and state folders and web-view storage: runs with the same profile share
// them, as two starts of the product do. Each run has an application id of its own.
inline platform::AppBuilder product(const std::string& run, const std::string& profile,
                                    shell::ShellOptions options = {}) {
  options.auth.api.timeout = std::chrono::seconds(5);
  options.desktop_entry_paths = nullptr;
  auto builder = shell::make_application(std::move(options));
  builder.application_id(unique_app_id(run)).data_dir(temp_dir(profile)).state_dir(temp_dir(profile) / "state");
  return builder;
}

inline platform::gtk::GtkOptions product_gtk_options(const std::string& profile) {
  platform::gtk::GtkOptions options;
  options.handle_signals = false;
  options.watch_sleep = false;
  options.web_data_dir = temp_dir(profile) / "webkit";
  options.web_extension_dir = BRISEL_TEST_WEB_EXTENSION_DIR;
  options.opener = [](std::string_view) -> std::expected<void, platform::PlatformError> { return {}; };
  return options;
}

}  // namespace brisel::test
