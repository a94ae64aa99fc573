#include "shell/page_commands.hpp"

#include "core/diagnostics.hpp"
#include "notifications/attention.hpp"
#include "shell/command_args.hpp"
#include "state/boundary.hpp"
#include "state/coordinator.hpp"
#include "tray/reconcile.hpp"

namespace brisel::shell {

namespace {

void report_attention(const platform::AppHandle& app, const platform::CommandCall& call,
                      const platform::Reply& reply) {
  auto attention = app.state<notifications::DesktopAttention>();
  if (!attention) return reply.reject(kStateNotManaged);
  auto report = read_attention_report(call.args);
  if (!report) return reply.reject(report.error());
  const auto now = std::chrono::steady_clock::now();
  if (!attention->report_renderer(std::move(report->active_conversation_id), report->interacted_ago, now))
    return reply.reject(kInvalidAttentionReport);
  // The realtime link sends the attention frame from here once it exists.
  reply.resolve(nullptr);
}

// Services come first, then the page's arguments, as the command table orders them.
boost::asio::awaitable<void> run_select_organization(platform::AppHandle app, platform::CommandCall call,
                                                     platform::Reply reply) {
  auto auth = app.state<auth::AuthManager>();
  if (!auth) {
    reply.reject(kStateNotManaged);
    co_return;
  }
  auto organization_id = required_string_arg(call.args, call.command, "organizationId");
  if (!organization_id) {
    reply.reject(organization_id.error());
    co_return;
  }
  co_await select_organization(std::move(app), std::move(auth), std::move(*organization_id), std::move(reply));
}

}  // namespace

bool dispatch_page_command(const platform::AppHandle& app, platform::CommandCall call, platform::Reply reply) {
  if (call.command == "desktop_report_attention") {
    report_attention(app, call, reply);
    return true;
  }
  if (call.command == "desktop_select_organization") {
    app.spawn(run_select_organization(app, std::move(call), std::move(reply)), "command.select_organization");
    return true;
  }
  if (call.command == "accept_incoming_call" || call.command == "decline_incoming_call") {
    // The ring player and the call window these commands need arrive with the call-window
    // work; until they are managed the page gets the framework's answer for that.
    reply.reject(kStateNotManaged);
    return true;
  }
  return false;
}

boost::asio::awaitable<void> select_organization(platform::AppHandle app, std::shared_ptr<auth::AuthManager> auth,
                                                 std::string organization_id, platform::Reply reply) {
  auto guard = co_await auth->begin_organization_switch();
  // The realtime link is stopped here and started again below once it exists. The session's
  // scope moves on inside the switch, under the refresh lock.
  if (auto coordinator = app.state<state::StateCoordinator>()) coordinator->invalidate();
  if (auto boundary = app.state<state::BoundaryScheduler>()) boundary->invalidate();
  auto selected = co_await auth->select_organization(std::move(organization_id));
  if (selected) {
    diagnostics::record_app(app, "auth.org_select_completed");
    tray::reconcile::reconcile_desktop_state(app, state::ReconcileTrigger::Authority);
  } else {
    diagnostics::record_app(app, "auth.org_select_failed",
                            DiagnosticFields{}.with("reason", std::string(selected.error().code())));
  }
  guard.release();
  if (selected) {
    reply.resolve(nullptr);
  } else {
    reply.reject(kOrganizationSelectionFailed);
  }
}

}  // namespace brisel::shell
