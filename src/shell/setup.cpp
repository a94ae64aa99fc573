#include "shell/setup.hpp"

#include "auth/keyring_store.hpp"
#include "bridge/webview_events.hpp"
#include "calls/commands.hpp"
#include "calls/overlay.hpp"
#include "config/app_context.hpp"
#include "core/diagnostics.hpp"
#include "dock/dock.hpp"
#include "notifications/attention.hpp"
#include "notifications/display.hpp"
#include "notifications/manager.hpp"
#include "shell/deep_links.hpp"
#include "shell/main_window.hpp"
#include "shell/reconcile.hpp"
#include "shell/sign_in.hpp"
#include "shell/startup.hpp"
#include "state/boundary.hpp"
#include "state/coordinator.hpp"
#include "tray/menu.hpp"
#include "tray/scope_source.hpp"
#include "tray/updates.hpp"

namespace brisel::shell {

namespace {

// Linux has no counterpart of the process nap that throttles background applications (their
// timers and sockets run on while every window is hidden), so there is no activity to take:
// the step is only recorded, as the service's diagnostics expect it.
void hold_desktop_alert_activity() {}

DiagnosticFields platform_fields() {
  return DiagnosticFields{}.with("platform", config::kDiagnosticsPlatformWord);
}

DiagnosticFields rendering_fields(const platform::RenderingChoice& choice) {
  auto fields = DiagnosticFields{}.with("policy", platform::rendering_policy_word(choice.policy));
  if (choice.driver) fields = std::move(fields).with("driver", *choice.driver);
  return std::move(fields)
      .with("scrolling", choice.smooth_scrolling ? "smooth" : "stepped")
      .with("scrollbars", choice.classic_scrollbars ? "classic" : "overlay");
}

// Without a data folder nothing is kept across restarts. The store is written on the
// blocking pool: no task waits on the disk.
std::shared_ptr<notifications::NotificationManager> make_notification_manager(const platform::AppHandle& app) {
  if (auto dir = app.data_dir())
    return notifications::NotificationManager::with_store_path(
        app.executor(), *dir / notifications::kSeenStoreFileName, {}, app.blocking_pool());
  return notifications::NotificationManager::create(app.executor());
}

}  // namespace

std::expected<void, std::string> setup_application(const platform::AppHandle& app, const ShellOptions& options) {
  // Before anything that can fail at start. A launch that is to give way to what `current`
  // names builds nothing of its own: no window, no tray, no task.
  const auto trial = options.launch_trial ? *options.launch_trial : tray::begin_update_trial(app);
  if (tray::leaves_for_current(trial)) {
    app.post_main([app] { app.restart(); });
    return {};
  }
  auto keyring_pool = app.dbus_pool();
  if (!keyring_pool) return std::unexpected(std::string(kAuthManagerFailed) + ": no runtime");
  auto store = options.make_store ? options.make_store() : std::make_unique<auth::KeyringSecureStore>();
  // Before the session exists: its first keyring read may already post the notice.
  app.manage(std::make_shared<SignInNotice>());
  auto auth_options = options.auth;
  // Weak: the session owner is itself part of the application's state.
  std::weak_ptr<platform::AppCore> weak_core = app.core();
  auth_options.storage_unavailable = [weak_core] {
    if (auto core = weak_core.lock()) tell_storage_unavailable(platform::AppHandle(core));
  };
  auth_options.storage_usable_again = [weak_core] {
    if (auto core = weak_core.lock()) withdraw_sign_in_unavailable(platform::AppHandle(core));
  };
  // Whichever request finds the session gone (the link's ticket, a catch-up, a status write,
  // a call answer, the user's sign-out), the menu, the badge and the link follow at once
  // rather than at the next fetch that happens to come.
  auth_options.session_ended = [weak_core] {
    if (auto core = weak_core.lock())
      reconcile::reconcile_desktop_state(platform::AppHandle(core), state::ReconcileTrigger::Authority);
  };
  auto auth =
      auth::AuthManager::create(options.config(), std::move(store), app.executor(), *keyring_pool, auth_options);
  if (!auth) return std::unexpected(std::string(kAuthManagerFailed) + ": " + auth.error().debug_string());
  std::shared_ptr<auth::AuthManager> manager = *auth;
  app.manage(manager);
  if (options.manage_realtime_link)
    app.manage(std::make_shared<realtime::RealtimeClient>(options.config(), options.realtime));
  // At exit, requests and keyring calls in flight are cancelled so that quitting never
  // waits on the network or the keyring.
  app.on_halt([weak = std::weak_ptr<auth::AuthManager>(manager)] {
    if (auto held = weak.lock()) held->shutdown();
  });
  app.manage(std::make_shared<StorageRetry>());
  app.manage(std::make_shared<WaitingLoginPage>());
  app.manage(std::make_shared<webview_events::WebLogout>());

  auto coordinator = std::make_shared<state::StateCoordinator>(state::coordinator::random_jitter);
  coordinator->set_abandoned_follow_up(
      [weak_core](const auth::AuthScope& scope, const state::FinishDecision& decision) {
        if (auto core = weak_core.lock()) reconcile::resume_abandoned(platform::AppHandle(core), scope, decision);
      });
  app.manage(coordinator);
  reconcile::manage_requests(app);
  // A call's notification answers with the call window's own commands.
  notifications::set_call_notification_answers(
      {&calls::accept_from_notification, &calls::decline_from_notification, &calls::present_call_window});
  app.manage(std::make_shared<state::BoundaryScheduler>(
      app.executor(), std::make_shared<tray::AuthScopeSource>(manager),
      [app](state::ReconcileTrigger trigger) { reconcile::reconcile_desktop_state(app, trigger); }));
  auto notification_manager = make_notification_manager(app);
  // What a closed display gate held back is fetched again once it opens.
  notification_manager->set_reopen_listener([weak_core] {
    auto core = weak_core.lock();
    if (!core) return;
    const platform::AppHandle handle(core);
    realtime::RealtimeClient::catch_up_after_display_reopened(handle.state<realtime::RealtimeClient>(), handle,
                                                              handle.state<auth::AuthManager>());
  });
  // Told once until a write succeeds again: the ids stay in memory, so only a restart would
  // show those notifications again.
  notification_manager->set_store_failure_listener([weak_core](std::error_code error) {
    auto core = weak_core.lock();
    if (!core) return;
    const platform::AppHandle handle(core);
    diagnostics::record_app(handle, "notification.store_write_failed",
                            DiagnosticFields{}.with("error", error.message()));
    if (auto notifier = handle.state<notifications::PlainNotifier>())
      (void)notifier->post(notifications::kStoreUnwritableTitle, notifications::kStoreUnwritableBody);
  });
  // The blocking pool drops the writes it has not started when the application ends: the
  // ids shown last reach the store file before that, and with them those of the
  // notifications handed to the server whose answer has not come yet (they are on the
  // desktop: the next start must not show them again).
  app.on_halt([weak = std::weak_ptr<notifications::NotificationManager>(notification_manager)] {
    if (auto shown = weak.lock()) (void)shown->keep_in_flight_and_flush();
  });
  app.manage(std::move(notification_manager));
  notifications::follow_server_changes(app);
  app.manage(std::make_shared<notifications::DesktopAttention>());
  app.manage(std::make_shared<calls::CallOverlayManager>(options.call_click_guard.value_or(calls::kClickGuard)));
  app.manage(std::make_shared<dock::DockAttentionState>());

  // In a folder of its own, which "Open Diagnostics Folder" shows: nothing of the web
  // view's data beside it.
  std::optional<std::filesystem::path> log_path;
  if (const auto state_dir = app.state_dir()) log_path = *state_dir / DesktopDiagnostics::kFileName;
  auto log = std::make_shared<DesktopDiagnostics>(log_path);
  log->record("app.started", platform_fields().with("version", config::kAppVersion));
  if (options.rendering) log->record("webview.rendering", rendering_fields(*options.rendering));
  app.manage(log);

  app.manage(options.make_notifier ? options.make_notifier()
                                   : notifications::make_display_notifier(app.state<platform::NotificationDisplay>()));
  app.manage(options.make_ring_player ? options.make_ring_player()
                                      : notifications::make_ring_player(std::string(config::kProductName)));
  tray::settle_update_at_launch(app, trial);
  app.manage(std::make_shared<SignInCompletion>(
      SignInCompletion{[manager](const platform::AppHandle& handle, deep_link::AuthCallback callback) {
        handle.spawn(complete_sign_in(handle, manager, std::move(callback)), "auth.sign_in_completion");
      }}));

  // Before the window: its very first load may fail.
  app.manage(std::make_shared<MainPageRecovery>(options.page_recovery));
  if (auto built = build_main_window(app); !built) return built;
  if (options.session_bus_available && !options.session_bus_available()) {
    // Notifications, the icon and the keyring are all reached over the session bus: with
    // none, the window is the one place left to say so.
    log->record("desktop.session_bus_unavailable",
                DiagnosticFields{}.with("off", "notifications,status_icon,keyring,single_instance_bus"));
    if (auto main = app.window(config::kMainWindowLabel)) main->show_notice(std::string(kNoSessionBusNotice));
  }
  app.spawn(notifications::request_notification_permission(app), "notification.permission");

  hold_desktop_alert_activity();
  log->record("power.activity_held", platform_fields());

  if (auto built = tray::build(app, options.make_tray ? options.make_tray() : nullptr); !built)
    return std::unexpected(built.error().message);

  subscribe_deep_links(app);
  app.spawn(startup_task(app, manager), "startup");
  tray::watch_first_start(app, trial, options.first_start_hold);
  return {};
}

}  // namespace brisel::shell
