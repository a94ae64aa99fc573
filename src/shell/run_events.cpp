#include "shell/run_events.hpp"

#include <chrono>
#include <future>
#include <memory>

#include "auth/manager.hpp"
#include "calls/commands.hpp"
#include "calls/overlay.hpp"
#include "config/app_context.hpp"
#include "core/diagnostics.hpp"
#include "notifications/attention.hpp"
#include "notifications/manager.hpp"
#include "notifications/ring.hpp"
#include "platform/notification_display.hpp"
#include "realtime/client.hpp"
#include "shell/page_recovery.hpp"
#include "shell/sign_in.hpp"
#include "tray/menu.hpp"
#include "tray/updates.hpp"

namespace brisel::shell {

void reconcile_after_wake(const platform::AppHandle& app) {
  auto auth = app.state<auth::AuthManager>();
  auto link = app.state<realtime::RealtimeClient>();
  if (auth && link) realtime::RealtimeClient::reconcile_after_wake(link, app, std::move(auth));
}

void note_main_window_focus(const platform::AppHandle& app, bool focused) {
  if (auto attention = app.state<notifications::DesktopAttention>())
    attention->set_focused(focused, std::chrono::steady_clock::now());
  if (focused) {
    if (auto manager = app.state<notifications::NotificationManager>()) manager->reopen_display(app, "foreground");
    // The desktop keeps an urgency hint until the application takes it back: once the user
    // has come to the window, an attention request has done its work.
    if (auto main = app.window(config::kMainWindowLabel)) (void)main->set_urgent(false);
  }
  if (auto link = app.state<realtime::RealtimeClient>()) link->send_attention(app);
}

namespace {

// The withdrawals are on their way to the notification server: a question asked after them
// on the same connection is answered once the server has read them. Without this wait the
// process could end first, leaving "... is calling" with Answer and Reject on the desktop,
// answering nobody.
void wait_for_notification_server(const platform::AppHandle& app, std::chrono::milliseconds limit) {
  auto display = app.state<platform::NotificationDisplay>();
  if (!display) return;
  auto answered = std::make_shared<std::promise<void>>();
  auto done = answered->get_future();
  display->query_server([answered](const std::optional<platform::NotificationServerInfo>&) { answered->set_value(); });
  (void)done.wait_for(limit);
}

}  // namespace

void stop_live_alert_resources(const platform::AppHandle& app) {
  if (calls::end_all_ringing(app)) wait_for_notification_server(app, std::chrono::seconds(1));
  if (auto link = app.state<realtime::RealtimeClient>()) link->stop();
}

void retry_main_page(const platform::AppHandle& app, std::string_view trigger) {
  if (auto recovery = app.state<MainPageRecovery>()) recovery->retry_now(app, trigger);
}

void handle_run_event(const platform::AppHandle& app, const platform::RunEvent& event,
                      platform::RunEventControl& control) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, platform::ExitRequested>) {
          // Quit in order after the main window was shown: whatever its page showed (the web
          // application, or the offline page), the new version ran.
          if (e.code == 0) tray::update_first_start_reached(app);
          stop_live_alert_resources(app);
        } else if constexpr (std::is_same_v<E, platform::CloseRequested>) {
          if (e.label == config::kCallWindowLabel) {
            calls::dismiss_call_window(app);  // the window goes as asked
            return;
          }
          if (e.label != config::kMainWindowLabel) return;
          tray::note_main_window_shown(app);
          control.prevent_default();
          if (!tray::icon_reachable(app)) {
            // Nothing could bring a hidden window back: closing it quits, in order.
            diagnostics::record_app(app, "app.quit_on_close", DiagnosticFields{}.with("reason", "no_status_icon"));
            app.exit(0);
            return;
          }
          if (auto window = app.window(config::kMainWindowLabel)) window->hide();
        } else if constexpr (std::is_same_v<E, platform::FocusChanged>) {
          if (e.label != config::kMainWindowLabel) return;
          note_main_window_focus(app, e.focused);
          if (!e.focused) return;
          tray::note_main_window_shown(app);
          reconcile_after_wake(app);
          retry_main_page(app, "focus");
          retry_unavailable_storage(app);
        } else {
          reconcile_after_wake(app);
          retry_main_page(app, std::is_same_v<E, platform::Resumed> ? "resume" : "reopen");
          retry_unavailable_storage(app);
        }
      },
      event);
}

}  // namespace brisel::shell
