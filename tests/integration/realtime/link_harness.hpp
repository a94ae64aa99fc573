// The realtime link on the headless backend against the local service: a signed-in session
// owner, the coordinator (so connects and frames ask for reconciles), a ring player on a
// recording renderer, the attention state, the call window, the dock's attention state, a
// "main" window, and the notification manager over a headless notification server, with
// the link's timings shortened.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "auth/manager.hpp"
#include "auth/secure_store.hpp"
#include "calls/overlay.hpp"
#include "config/app_context.hpp"
#include "core/diagnostics.hpp"
#include "devservice/service.hpp"
#include "dock/dock.hpp"
#include "notifications/attention.hpp"
#include "notifications/manager.hpp"
#include "notifications/recording_renderer.hpp"
#include "notifications/ring.hpp"
#include "platform/headless/headless_backend.hpp"
#include "platform/headless/headless_notification_display.hpp"
#include "realtime/client.hpp"
#include "shell/reconcile.hpp"
#include "state/coordinator.hpp"
#include "support/auth_at_exit.hpp"
#include "support/polling.hpp"
#include "support/shiftable_wall_clock.hpp"

namespace brisel::test {

using namespace std::chrono_literals;

// Long enough that nothing fires unless a test shortens it.
inline realtime::RealtimeTimings quiet_timings() {
  realtime::RealtimeTimings t;
  t.first_backoff = 20ms;
  t.longest_backoff = 200ms;
  t.connect_timeout = 3s;
  t.heartbeat = 1h;
  t.stale_check = 1h;
  t.stale_limit = 1h;
  t.wake_tick = 1h;
  t.wake_gap = 20s;
  t.max_age = 1h;
  t.max_age_spread = 0ms;
  t.catch_up_period = 1h;
  t.wake_debounce = 5s;
  t.fresh_state = 60s;
  return t;
}

struct LinkOptions {
  devservice::Options service{};
  realtime::RealtimeTimings timings = quiet_timings();
  bool signed_in = true;
  bool trust_test_ca = true;
  // The API base the link alone uses, for a host other than the service's own address.
  std::function<std::string(const devservice::Service&)> link_api_base;
  bool manage_notifications = true;
  // The desktop's server instead of the recording one (shown() then counts nothing).
  std::shared_ptr<platform::NotificationDisplay> display;
  // Where the notification manager keeps the ids it showed, as the product does; none keeps
  // them in memory.
  std::optional<std::filesystem::path> seen_store;
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  // Zero: every back-off is exactly its base.
  realtime::RandomSource random = [] { return std::optional<std::uint64_t>(0); };
  std::chrono::milliseconds ring_reply{2000};
  // How many times the usual time the harness and the link's requests are given: more than
  // one only for a measuring program run under an instrumenting tool (callgrind runs the
  // process's threads one at a time, tens of times slower), never in a test.
  int patience = 1;
};

struct LinkHarness {
  devservice::Service service;
  devservice::SeededUser user;
  std::shared_ptr<DesktopDiagnostics> log = std::make_shared<DesktopDiagnostics>(std::nullopt);
  std::shared_ptr<platform::headless::HeadlessNotificationDisplay> display =
      std::make_shared<platform::headless::HeadlessNotificationDisplay>();
  std::shared_ptr<notifications::NotificationManager> notifications;
  std::shared_ptr<notifications::RecordingRenderer> sounds = std::make_shared<notifications::RecordingRenderer>();
  std::shared_ptr<notifications::DesktopAttention> attention = std::make_shared<notifications::DesktopAttention>();
  std::shared_ptr<auth::AuthManager> auth;
  std::shared_ptr<realtime::RealtimeClient> client;
  std::shared_ptr<state::StateCoordinator> coordinator;
  boost::asio::io_context services_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> services_work{services_io.get_executor()};
  std::thread services_thread{[this] { services_io.run(); }};
  boost::asio::thread_pool services_pool{2};
  std::unique_ptr<platform::headless::HeadlessRunner> runner;
  // The bound of the harness's own waits (see LinkOptions::patience).
  // Only ever waited out by a failing test: a TLS attempt through a proxy, its failure and the
  // next attempt took over 5 s under the sanitiser on a machine running two suites at once,
  // and a busy machine (load 30 to 50 on 8 cores) adds seconds to each start and answer.
  std::chrono::milliseconds wait_limit = 30s;

  explicit LinkHarness(LinkOptions options = {}) : service(options.service), wait_limit(30s * options.patience) {
    user = service.add_user({"ada@brisel.test", "Ada", {"Analytical"}});
    platform::AppBuilder builder;
    builder.data_dir(std::filesystem::temp_directory_path() / "brisel-realtime-test")
        .setup([this, options](const platform::AppHandle& app) -> std::expected<void, std::string> {
          app.manage(log);
          auto memory = std::make_unique<auth::MemorySecureStore>();
          std::optional<devservice::IssuedTokens> tokens;
          if (options.signed_in) {
            tokens = service.issue_tokens(user.user_id);
            memory->put(auth::kRefreshTokenKey, tokens->refresh_token);
          }
          auth::AuthManagerOptions auth_options;
          auth_options.api.timeout = 3s * options.patience;
          if (options.service.tls) auth_options.api.ca_pem = service.ca_pem();
          const AppConfig config{service.api_base_url(), service.web_app_url(), {}};
          auto made = auth::AuthManager::create(config, std::move(memory), services_io.get_executor(), services_pool,
                                                std::move(auth_options));
          if (!made) return std::unexpected(std::string("auth manager"));
          auth = *made;
          app.manage(auth);
          shut_down_at_halt(app, auth);

          realtime::RealtimeOptions link;
          link.timings = options.timings;
          link.timings.connect_timeout *= options.patience;
          link.random = options.random;
          if (options.wall_clock) link.wall_clock = options.wall_clock;
          if (options.service.tls && options.trust_test_ca) link.ca_pem = service.ca_pem();
          auto link_config = config;
          if (options.link_api_base) link_config.api_base_url = options.link_api_base(service);
          client = std::make_shared<realtime::RealtimeClient>(link_config, link);
          app.manage(client);

          coordinator = std::make_shared<state::StateCoordinator>([] { return 0.5; });
          app.manage(coordinator);
          shell::reconcile::manage_requests(app);
          app.manage(attention);
          app.manage(std::make_shared<calls::CallOverlayManager>());
          app.manage(std::make_shared<dock::DockAttentionState>());
          if (options.manage_notifications) {
            app.manage(options.display ? options.display : std::shared_ptr<platform::NotificationDisplay>(display));
            notifications = options.seen_store ? notifications::NotificationManager::with_store_path(
                                                     app.executor(), *options.seen_store, {}, app.blocking_pool())
                                               : notifications::NotificationManager::create(app.executor());
            app.manage(notifications);
          }
          notifications::RingSettings ring;
          ring.platform = sounds;
          ring.reply_timeout = options.ring_reply;
          app.manage(std::make_shared<notifications::RingPlayer>(std::move(ring)));

          platform::WindowSpec spec;
          spec.label = "main";
          spec.url = service.web_app_url() + "/";
          if (!app.build_window(spec)) return std::unexpected(std::string("main window"));
          return {};
        });
    runner = std::make_unique<platform::headless::HeadlessRunner>(std::move(builder));
    // Signed in as the start-up task does it: a refresh with the stored token.
    if (options.signed_in) {
      auto refreshed = boost::asio::co_spawn(services_io, auth->refresh_access_token(false), boost::asio::use_future);
      EXPECT_TRUE(refreshed.get());
    }
  }

  ~LinkHarness() {
    if (client) client->stop();
    coordinator.reset();
    client.reset();
    auth.reset();
    // Held past the application it was made for, its display lock would outlive the runtime.
    notifications.reset();
    runner.reset();
    services_work.reset();
    services_io.stop();
    services_thread.join();
    services_pool.join();
  }

  LinkHarness(const LinkHarness&) = delete;
  LinkHarness& operator=(const LinkHarness&) = delete;

  [[nodiscard]] platform::AppHandle app() const { return runner->app(); }

  void start() const { realtime::RealtimeClient::start(client, app(), auth); }

  [[nodiscard]] std::vector<std::string> events() const { return event_lines(*log); }
  // Catch-up fetches the service answered.
  [[nodiscard]] int catch_ups() const {
    int n = 0;
    for (const auto& request : service.requests()) n += request.path == "/api/v1/notifications" ? 1 : 0;
    return n;
  }
  // Notifications the desktop's server took.
  [[nodiscard]] std::size_t shown() const { return display->posted().size(); }
  [[nodiscard]] std::size_t count_event(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += e == line ? 1 : 0;
    return n;
  }
  // Reconnects the wake watchdog asked for with a gap (in ms) that starts with `gap_head`.
  // Reconnects for a wall-clock gap of at least `shift` and less than `shift` plus the 10 s the
  // test may have taken around it (the gap also holds the time since the link last read the
  // clock, which a loaded machine stretches); any gap without a shift.
  [[nodiscard]] std::size_t wake_gap_reconnects(std::optional<std::chrono::seconds> shift = std::nullopt) const {
    constexpr std::string_view kHead = "realtime.reconnect_requested gapMs=";
    std::size_t n = 0;
    for (const auto& e : events()) {
      if (!e.starts_with(kHead) || !e.ends_with("reason=wake_watchdog_gap")) continue;
      const std::chrono::milliseconds gap{std::strtoll(e.c_str() + kHead.size(), nullptr, 10)};
      n += !shift || (gap >= *shift && gap < *shift + std::chrono::seconds(10)) ? 1 : 0;
    }
    return n;
  }
  [[nodiscard]] bool wait_event(const std::string& line, std::size_t count = 1,
                                std::optional<std::chrono::milliseconds> limit = std::nullopt) const {
    return eventually([&] { return count_event(line) >= count; }, limit.value_or(wait_limit));
  }
  [[nodiscard]] bool wait_connected(std::size_t accepted = 1) const {
    return service.wait_for_ws_connections(accepted, wait_limit) &&
           eventually([&] { return client->state() == realtime::ConnectionState::Connected; }, wait_limit);
  }
  // Connected and the pump has taken over: a text queued now has reached the service.
  [[nodiscard]] bool wait_pumping(std::size_t connects = 1) const {
    const auto probe = R"({"type":"probe","n":)" + std::to_string(++probes) + "}";
    if (!wait_event("realtime.connected", connects) ||
        !eventually([&] { return client->send_text(probe); }, wait_limit))
      return false;
    return eventually(
        [&] {
          const auto texts = service.ws_received_texts();
          return std::find(texts.begin(), texts.end(), probe) != texts.end();
        },
        wait_limit);
  }
  mutable int probes = 0;
  // The call the call window shows, none while it is closed.
  [[nodiscard]] std::optional<std::string> active_call() const {
    auto overlay = app().state<calls::CallOverlayManager>();
    return overlay ? overlay->active_call() : std::nullopt;
  }
  [[nodiscard]] std::vector<std::string> main_scripts() const {
    runner->backend().sync();
    auto w = runner->backend().window("main");
    return w ? w->scripts() : std::vector<std::string>{};
  }
};

}  // namespace brisel::test
