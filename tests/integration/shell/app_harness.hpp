// The assembled application on the headless backend against the local service: a shared
// in-memory keychain (it survives a restart of the application), a recording notifier, a
// headless status-bar tray and a private data folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/manager.hpp"
#include "auth/secure_store.hpp"
#include "core/diagnostics.hpp"
#include "devservice/service.hpp"
#include "notifications/plain_notifier.hpp"
#include "notifications/recording_renderer.hpp"
#include "notifications/ring.hpp"
#include "platform/headless/headless_backend.hpp"
#include "platform/headless/headless_notification_display.hpp"
#include "platform/headless/headless_tray.hpp"
#include "shell/application.hpp"
#include "shell/reconcile.hpp"
#include "shell/run_events.hpp"
#include "support/polling.hpp"
#include "support/temp_dir.hpp"

namespace brisel::test {

// Hands the application a store whose contents the test keeps across runs.
class SharedStore final : public auth::SecureStore {
 public:
  explicit SharedStore(std::shared_ptr<auth::MemorySecureStore> inner) : inner_(std::move(inner)) {}
  std::expected<void, auth::SecureStoreError> store(std::string_view k, std::string_view s) override {
    return inner_->store(k, s);
  }
  std::expected<std::string, auth::SecureStoreError> load(std::string_view k) override { return inner_->load(k); }
  std::expected<void, auth::SecureStoreError> remove(std::string_view k) override { return inner_->remove(k); }

 private:
  std::shared_ptr<auth::MemorySecureStore> inner_;
};

inline constexpr std::string_view kRefreshKey = "desktop-refresh-token";

struct AppUnderTest {
  std::shared_ptr<auth::MemorySecureStore> keychain;
  std::shared_ptr<notifications::RecordingNotifier> notifier = std::make_shared<notifications::RecordingNotifier>();
  std::shared_ptr<platform::headless::HeadlessTray> tray = std::make_shared<platform::headless::HeadlessTray>();
  std::shared_ptr<platform::headless::HeadlessNotificationDisplay> display =
      std::make_shared<platform::headless::HeadlessNotificationDisplay>();
  std::shared_ptr<notifications::RecordingRenderer> sounds = std::make_shared<notifications::RecordingRenderer>();
  std::unique_ptr<platform::headless::HeadlessRunner> runner;

  // `adjust` changes the options last (another keyring, other timings).
  AppUnderTest(const devservice::Service& service, std::shared_ptr<auth::MemorySecureStore> store,
               const std::filesystem::path& data_dir, std::string api_base_override = {},
               const std::function<void(shell::ShellOptions&)>& adjust = {})
      : keychain(std::move(store)) {
    shell::reset_org_selection_routed();
    shell::ShellOptions options;
    AppConfig config{api_base_override.empty() ? service.api_base_url() : api_base_override, service.web_app_url(),
                     "http://127.0.0.1:9"};
    options.config = [config] { return config; };
    options.make_store = [k = keychain] { return std::make_unique<SharedStore>(k); };
    options.make_notifier = [n = notifier] { return n; };
    options.make_tray = [t = tray] { return t; };
    options.make_notification_display = [d = display] { return d; };
    options.desktop_entry_paths = nullptr;
    options.make_ring_player = [r = sounds] {
      notifications::RingSettings ring;
      ring.platform = r;
      return std::make_shared<notifications::RingPlayer>(std::move(ring));
    };
    options.auth.api.timeout = std::chrono::seconds(3);
    if (adjust) adjust(options);
    auto builder = shell::make_application(std::move(options));
    builder.data_dir(data_dir).state_dir(data_dir / "state");
    runner = std::make_unique<platform::headless::HeadlessRunner>(std::move(builder), shell::handle_run_event);
  }

  platform::AppHandle app() const { return runner->app(); }
  platform::headless::HeadlessBackend& backend() const { return runner->backend(); }
  std::shared_ptr<auth::AuthManager> auth() const { return app().state<auth::AuthManager>(); }

  std::vector<std::string> events() const {
    auto log = app().state<DesktopDiagnostics>();
    return log ? event_lines(*log) : std::vector<std::string>{};
  }
  bool has_event(const std::string& line) const {
    for (const auto& e : events())
      if (e == line) return true;
    return false;
  }
  std::size_t count_event(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += e == line ? 1 : 0;
    return n;
  }
  std::vector<std::string> main_scripts() const {
    backend().sync();
    auto w = backend().window("main");
    return w ? w->scripts() : std::vector<std::string>{};
  }
  // How many times the main window was asked for this operation ("set_focus", ...).
  std::size_t main_ops_count(std::string_view op) const {
    backend().sync();
    auto w = backend().window("main");
    if (!w) return 0;
    const auto ops = w->operations();
    return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), op));
  }
  // Scripts that navigate the page somewhere (not the flag script).
  std::vector<std::string> navigations() const {
    std::vector<std::string> out;
    for (auto& s : main_scripts())
      if (s.find("brisel:desktop-navigate") != std::string::npos) out.push_back(s);
    return out;
  }
};

}  // namespace brisel::test
