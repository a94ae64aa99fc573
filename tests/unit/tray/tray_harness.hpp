// An application on the headless backend with the services the desktop-state reconcile
// uses: a diagnostics log, an AuthManager over an in-memory keychain, a coordinator with a
// fixed jitter, a boundary scheduler, a "main" window, the status-bar menu on a headless
// tray, and waits shortened and recorded.
//
// The manager and the scheduler run on an executor and a pool of the harness, not of the
// application: the application's runtime destroys its io_context before it releases the
// managed services, and their channels and strands must not outlive their io_context.
#pragma once

#include "support/auth_at_exit.hpp"
#include "support/polling.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "auth/manager.hpp"
#include "auth/secure_store.hpp"
#include "core/diagnostics.hpp"
#include "notifications/plain_notifier.hpp"
#include "platform/headless/headless_backend.hpp"
#include "platform/headless/headless_tray.hpp"
#include "platform/login_items.hpp"
#include "shell/reconcile.hpp"
#include "state/boundary.hpp"
#include "state/coordinator.hpp"
#include "tray/menu.hpp"
#include "tray/scope_source.hpp"

namespace brisel::test {

struct TrayOptions {
  // Nothing listens on the discard port: a request that should not be sent fails there.
  std::string api_base_url = "http://127.0.0.1:9";
  std::string web_app_url = "http://127.0.0.1:9";
  std::optional<std::string> refresh_token;
  bool manage_auth = true;
  bool manage_coordinator = true;
  bool manage_boundary = true;
  double jitter = 0.5;
  std::optional<auth::pkce::RandomSource> random;
  // Every wait the reconcile task is asked for is carried out this many times shorter.
  int wait_divisor = 200;
  // The menu is built after the main window on a tray with these options; none builds none.
  std::optional<platform::headless::HeadlessTrayOptions> tray = platform::headless::HeadlessTrayOptions{};
  // Managed when given (before the menu is built).
  std::shared_ptr<notifications::PlainNotifier> notifier;
  std::shared_ptr<platform::LoginItems> login_items;
  // Stands between the session owner and its in-memory keychain when given.
  std::function<std::unique_ptr<auth::SecureStore>(std::unique_ptr<auth::MemorySecureStore>)> wrap_store;
  // The diagnostics log's file; none keeps it in memory only.
  std::optional<std::filesystem::path> log_path;
  bool manage_log = true;
  // The whole of one request to the service, as the session owner's client allows it.
  std::chrono::milliseconds api_timeout = std::chrono::seconds(5);
  // How many times that a status write's request goes on listening.
  unsigned status_write_patience = api::ApiClientOptions{}.status_write_patience;
};

struct TrayHarness {
  using Duration = std::chrono::steady_clock::duration;

  std::shared_ptr<DesktopDiagnostics> log = std::make_shared<DesktopDiagnostics>(std::nullopt);
  std::shared_ptr<auth::AuthManager> auth;
  auth::MemorySecureStore* store = nullptr;  // owned by auth
  std::shared_ptr<state::StateCoordinator> coordinator;
  std::shared_ptr<state::BoundaryScheduler> boundary;
  std::shared_ptr<std::mutex> waits_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Duration>> waits = std::make_shared<std::vector<Duration>>();
  boost::asio::io_context services_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> services_work{services_io.get_executor()};
  std::thread services_thread{[this] { services_io.run(); }};
  boost::asio::thread_pool services_pool{2};
  std::shared_ptr<platform::headless::HeadlessTray> tray;
  std::unique_ptr<platform::headless::HeadlessRunner> runner;

  explicit TrayHarness(TrayOptions options = {}) {
    shell::reset_org_selection_routed();
    if (options.log_path) log = std::make_shared<DesktopDiagnostics>(options.log_path);
    platform::AppBuilder builder;
    builder.data_dir(std::filesystem::temp_directory_path() / "brisel-tray-test")
        .setup([this, options](const platform::AppHandle& app) -> std::expected<void, std::string> {
          if (options.manage_log) app.manage(log);
          if (options.notifier) app.manage(options.notifier);
          if (options.login_items) app.manage(options.login_items);
          auto memory = std::make_unique<auth::MemorySecureStore>();
          store = memory.get();
          if (options.refresh_token) memory->put(auth::kRefreshTokenKey, *options.refresh_token);
          auth::AuthManagerOptions auth_options;
          auth_options.api.timeout = options.api_timeout;
          auth_options.api.status_write_patience = options.status_write_patience;
          if (options.random) auth_options.random = *options.random;
          std::unique_ptr<auth::SecureStore> held;
          if (options.wrap_store) {
            held = options.wrap_store(std::move(memory));
          } else {
            held = std::move(memory);
          }
          auto made =
              auth::AuthManager::create(AppConfig{options.api_base_url, options.web_app_url, {}}, std::move(held),
                                        services_io.get_executor(), services_pool, std::move(auth_options));
          if (!made) return std::unexpected(std::string("auth manager"));
          auth = *made;
          if (options.manage_auth) app.manage(auth);
          shut_down_at_halt(app, auth);

          const double jitter = options.jitter;
          coordinator = std::make_shared<state::StateCoordinator>([jitter] { return jitter; });
          if (options.manage_coordinator) app.manage(coordinator);
          shell::reconcile::manage_requests(app);
          boundary = std::make_shared<state::BoundaryScheduler>(
              services_io.get_executor(), std::make_shared<tray::AuthScopeSource>(auth),
              [app](state::ReconcileTrigger trigger) { shell::reconcile::reconcile_desktop_state(app, trigger); });
          if (options.manage_boundary) app.manage(boundary);

          const int divisor = options.wait_divisor;
          app.manage(std::make_shared<shell::reconcile::ReconcileTimings>(
              shell::reconcile::ReconcileTimings{[m = waits_mutex, w = waits, divisor](Duration asked) {
                std::lock_guard lock(*m);
                w->push_back(asked);
                return asked / divisor;
              }}));

          platform::WindowSpec spec;
          spec.label = "main";
          spec.url = options.web_app_url + "/";
          if (!app.build_window(spec)) return std::unexpected(std::string("main window"));
          if (options.tray) {
            tray = std::make_shared<platform::headless::HeadlessTray>(*options.tray);
            if (auto built = tray::build(app, tray); !built) return std::unexpected(built.error().message);
          }
          return {};
        });
    runner = std::make_unique<platform::headless::HeadlessRunner>(std::move(builder));
  }

  ~TrayHarness() {
    // The application releases the last references to its services; then their own
    // executor and pool stop.
    boundary.reset();
    coordinator.reset();
    auth.reset();
    runner.reset();
    services_work.reset();
    services_io.stop();
    services_thread.join();
    services_pool.join();
  }

  TrayHarness(const TrayHarness&) = delete;
  TrayHarness& operator=(const TrayHarness&) = delete;

  [[nodiscard]] platform::AppHandle app() const { return runner->app(); }

  [[nodiscard]] std::vector<std::string> main_ops() const {
    runner->backend().sync();
    auto w = runner->backend().window("main");
    return w ? w->operations() : std::vector<std::string>{};
  }
  [[nodiscard]] std::vector<std::string> main_scripts() const {
    runner->backend().sync();
    auto w = runner->backend().window("main");
    return w ? w->scripts() : std::vector<std::string>{};
  }

  // Events with their fields as "event key=value ...".
  [[nodiscard]] std::vector<std::string> events() const { return event_lines(*log); }
  [[nodiscard]] std::size_t count_event(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += e == line ? 1 : 0;
    return n;
  }

  [[nodiscard]] std::vector<Duration> recorded_waits() const {
    std::lock_guard lock(*waits_mutex);
    return *waits;
  }

  static bool eventually(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return test::eventually(condition, limit);
  }

  [[nodiscard]] bool wait_event(const std::string& line, std::size_t count = 1) const {
    return eventually([&] { return count_event(line) >= count; });
  }

  // The coordinator has nothing scheduled or running and no follow-up can still come.
  [[nodiscard]] bool wait_idle() const {
    return eventually([&] { return coordinator->snapshot().phase == state::FetchPhase::Idle; });
  }
};

}  // namespace brisel::test
