/*
 * Matches a page command by name and gets it answered through the reply it came with. The
 * attention report is handled on the spot; the other three move their call and reply into a
 * spawned coroutine, which looks up its services, reads its arguments and then does the work. A
 * missing required service or a bad argument rejects the command before that work starts. The
 * organization switch is the longest path: it holds a guard while it stops the realtime link,
 * invalidates state, selects the new organization and starts the link again.
 */
#include "shell/page_commands.hpp"

#include "calls/commands.hpp"
#include "core/diagnostics.hpp"
#include "notifications/attention.hpp"
#include "realtime/client.hpp"
#include "shell/command_args.hpp"
#include "shell/reconcile.hpp"
#include "state/boundary.hpp"
#include "state/coordinator.hpp"

namespace brisel::shell {

namespace {

void report_attention(const platform::AppHandle& app, const platform::CommandCall& call, const platform::Reply& reply) {
  auto attention = app.state<notifications::DesktopAttention>();
  if (!attention) return reply.reject(kStateNotManaged);
  auto report = read_attention_report(call.args);
  if (!report) return reply.reject(report.error());
  const auto now = std::chrono::steady_clock::now();
  // A false result rejects the report before the realtime link is asked to send anything, so a
  // refused report is not passed on.
  if (!attention->report_renderer(std::move(report->active_conversation_id), report->interacted_ago, now))
    return reply.reject(kInvalidAttentionReport);
  // The link is optional here: without a realtime client the report still counts and the page gets
  // its success.
  if (auto link = app.state<realtime::RealtimeClient>()) link->send_attention(app);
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
  // Everything is moved on, the reply included, so from here select_organization alone gives the
  // answer.
  co_await select_organization(std::move(app), std::move(auth), std::move(*organization_id), std::move(reply));
}

void answer(const platform::Reply& reply, const calls::CommandResult& result) {
  if (result) {
    reply.resolve(nullptr);
  } else {
    reply.reject(result.error());
  }
}

// What both call commands run with: the services and the call's id. None, and the command
// answered, when a service is not managed or the id is missing.
struct CallCommand {
  std::shared_ptr<auth::AuthManager> auth;
  std::shared_ptr<notifications::RingPlayer> ring;
  std::shared_ptr<calls::CallOverlayManager> overlay;
  std::string call_id;
};

// An empty result means the reply has been used already, so a caller must return without answering
// again. Services are tested before the argument: a call lacking both is rejected with
// kStateNotManaged.
std::optional<CallCommand> read_call_command(const platform::AppHandle& app, const platform::CommandCall& call,
                                             const platform::Reply& reply) {
  CallCommand command{app.state<auth::AuthManager>(),
                      app.state<notifications::RingPlayer>(),
                      app.state<calls::CallOverlayManager>(),
                      {}};
  if (!command.auth || !command.ring || !command.overlay) {
    reply.reject(kStateNotManaged);
    return std::nullopt;
  }
  auto call_id = required_string_arg(call.args, call.command, "callId");
  if (!call_id) {
    reply.reject(call_id.error());
    return std::nullopt;
  }
  command.call_id = std::move(*call_id);
  return command;
}

boost::asio::awaitable<void> run_accept_incoming_call(platform::AppHandle app, platform::CommandCall call,
                                                      platform::Reply reply) {
  auto command = read_call_command(app, call, reply);
  if (!command) co_return;
  auto channel_id = required_string_arg(call.args, call.command, "channelId");
  if (!channel_id) {
    reply.reject(channel_id.error());
    co_return;
  }
  const auto result = co_await calls::accept_incoming_call(std::move(app), std::move(command->auth),
                                                           std::move(command->ring), std::move(command->overlay),
                                                           std::move(command->call_id), std::move(*channel_id));
  answer(reply, result);
}

boost::asio::awaitable<void> run_decline_incoming_call(platform::AppHandle app, platform::CommandCall call,
                                                       platform::Reply reply) {
  auto command = read_call_command(app, call, reply);
  if (!command) co_return;
  const auto result =
      co_await calls::decline_incoming_call(std::move(app), std::move(command->auth), std::move(command->ring),
                                            std::move(command->overlay), std::move(command->call_id));
  answer(reply, result);
}

}  // namespace

// True means the command was taken on, not that it succeeded: a rejected command also returns
// true. On false the reply is left unused.
bool dispatch_page_command(const platform::AppHandle& app, platform::CommandCall call, platform::Reply reply) {
  if (call.command == "desktop_report_attention") {
    report_attention(app, call, reply);
    return true;
  }
  if (call.command == "desktop_select_organization") {
    app.spawn(run_select_organization(app, std::move(call), std::move(reply)), "command.select_organization");
    return true;
  }
  if (call.command == "accept_incoming_call") {
    app.spawn(run_accept_incoming_call(app, std::move(call), std::move(reply)), "command.accept_incoming_call");
    return true;
  }
  if (call.command == "decline_incoming_call") {
    app.spawn(run_decline_incoming_call(app, std::move(call), std::move(reply)), "command.decline_incoming_call");
    return true;
  }
  return false;
}

boost::asio::awaitable<void> select_organization(platform::AppHandle app, std::shared_ptr<auth::AuthManager> auth,
                                                 std::string organization_id, platform::Reply reply) {
  // The guard is held until the release below, so the stop, the invalidations, the selection and
  // the restart form one unit towards other switches.
  auto guard = co_await auth->begin_organization_switch();
  // The session's scope moves on inside the switch, under the refresh lock.
  auto link = app.state<realtime::RealtimeClient>();
  // Stopped before the selection, so the link does not keep running for the old organization while
  // the session's scope changes.
  if (link) link->stop();
  calls::end_all_ringing(app);  // calls of the organisation left behind
  if (auto coordinator = app.state<state::StateCoordinator>()) coordinator->invalidate();
  if (auto boundary = app.state<state::BoundaryScheduler>()) boundary->invalidate();
  auto selected = co_await auth->select_organization(std::move(organization_id));
  // Reconciling runs only after a successful selection. A failure puts its code in the
  // diagnostics, while the page gets a fixed text.
  if (selected) {
    diagnostics::record_app(app, "auth.org_select_completed");
    reconcile::reconcile_desktop_state(app, state::ReconcileTrigger::Authority);
  } else {
    diagnostics::record_app(app, "auth.org_select_failed",
                            DiagnosticFields{}.with("reason", std::string(selected.error().code())));
  }
  // Restarted after a failed selection as well, since the link was stopped before the outcome was
  // known. The guard goes before the reply, so a page that reacts with another switch does not
  // find this one still holding it.
  if (link) realtime::RealtimeClient::start(link, app, auth);
  guard.release();
  if (selected) {
    reply.resolve(nullptr);
  } else {
    reply.reject(kOrganizationSelectionFailed);
  }
}

}  // namespace brisel::shell
